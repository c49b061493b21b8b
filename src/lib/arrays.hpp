// Binding helpers shared by the tokenizer classes: native vectors handed to
// NumPy without copying, document arguments read in place, and token-id
// arguments.
//
// The NumPy C API is used only in arrays.cpp; it is loaded on first use.
#pragma once

#include "encode/page_buffer.hpp"
#include "lib/py.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessark::py {

// Loads the NumPy C API once; false with the import error set.
bool numpy_ready();

// Whether a NumPy array can be read in place (C-contiguous and aligned);
// false with TypeError "The given array is not contiguous or is misaligned.".
bool readable_in_place(PyObject* array);

// One-dimensional writeable arrays over the vector's memory (dtype uint32 /
// int64). The vector moves into the array's base object, which frees it with
// the array. Returns nullptr with an exception set on failure.
PyObject* wrap_ids(std::vector<uint32_t>&& ids);
PyObject* wrap_counts(std::vector<int64_t>&& counts);
// The same over ids held in their own mapping (batch results).
PyObject* wrap_ids(encode::PageBuffer<uint32_t>&& ids);

// How a str document's UTF-8 is taken. `Kept`: CPython's UTF-8 copy, which
// the str keeps for its lifetime, so a second call over the same str takes it
// for free (batches). `Own`: converted into the input's own buffer, freed
// after the call (single documents: a corpus job sees each str once, and
// CPython's conversion and the memory it keeps cost a first pass over
// non-Latin text about a tenth of its time). ASCII and short strs are read
// in place or the kept way under both.
enum class StrUtf8 { Kept, Own };

class DocumentInput;

// Memory that strs converted the Own way keep their UTF-8 in for a while (a
// stretch of a batch): blocks written once and reused after clear(), so a
// batch that converts its strs stretch by stretch writes no fresh pages for
// them (fresh pages cost a first call on a virtual machine far more than
// the conversion).
class Utf8Scratch {
public:
  // Room for `bytes` bytes, valid until clear(); take(n) then use(m <= n).
  uint8_t* take(size_t bytes);
  void use(size_t bytes) { used_ += bytes; }
  // Every view into the scratch is gone: its blocks are free again.
  void clear() {
    block_ = 0;
    used_ = 0;
  }
  // Room for a str's code points while it converts.
  std::vector<uint32_t> code_points;

private:
  struct Block {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size;
  };
  std::vector<Block> blocks_;
  size_t block_ = 0; // the block in use
  size_t used_ = 0;  // bytes of it in use
};

// One document argument: a str (its UTF-8 bytes), bytes (read in place) or a
// bytearray (copied). The owner reference keeps in-place storage alive.
class DocumentInput {
public:
  std::string_view bytes() const { return copied_ ? std::string_view(copy_) : view_; }
  bool from_str() const { return from_str_; }

private:
  friend bool convert_document(PyObject* obj, DocumentInput& out, StrUtf8 how);
  friend bool convert_document(PyObject* obj, DocumentInput& out, Utf8Scratch& scratch);
  // The UTF-8 of a str (not ASCII) into utf8_, or false with the exception
  // set.
  bool convert_own(PyObject* str);
  // The same into `scratch`.
  bool convert_into(PyObject* str, Utf8Scratch& scratch);
  // The UTF-8 of the str, through `cps` (room for its code points), written
  // to `out` (utf8::utf8_room of them) and viewed; false with the exception
  // set.
  bool encode_code_points(PyObject* str, uint32_t* cps, uint8_t* out);
  // A document that must be a str (text_argument's errors, for parameter `name`).
  bool convert_text_document(PyObject* obj, const char* name, DocumentInput& out);
  friend bool convert_text_document(PyObject* obj, const char* name, DocumentInput& out);
  Ref owner_;
  std::string_view view_;
  std::string copy_;
  std::unique_ptr<uint8_t[]> utf8_;
  bool copied_ = false;
  bool from_str_ = false;
};

// Fills `out`, or sets TypeError "expected str or bytes, got <type>" (with
// "; to encode files, use encode_files" for path-like objects), or the
// UnicodeEncodeError of a str with lone surrogates, and returns false.
bool convert_document(PyObject* obj, DocumentInput& out, StrUtf8 how = StrUtf8::Kept);
// The same, StrUtf8::Own's conversions writing into `scratch`.
bool convert_document(PyObject* obj, DocumentInput& out, Utf8Scratch& scratch);
// A document that must be a str (text_argument's errors, for parameter `name`).
bool convert_text_document(PyObject* obj, const char* name, DocumentInput& out);

// Token ids for decoding, appended to `out`: a 1-D uint32 NumPy array read
// directly (it must be contiguous and aligned), else any sequence of integers
// element by element (TypeError for a str, a non-sequence or a non-integer;
// OverflowError for a value outside 0..4294967295). False with the exception
// set.
bool convert_token_ids(PyObject* obj, std::vector<uint32_t>& out);

// A new dict {id: bytes} from (id, bytes) pairs, inserted in the given order.
template <class Entries> PyObject* id_bytes_dict(const Entries& entries) {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [id, bytes] : entries) {
    Ref key(PyLong_FromSize_t(size_t(id)));
    Ref value(PyBytes_FromStringAndSize(std::data(bytes), Py_ssize_t(std::size(bytes))));
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

// A new list of (left bytes, right bytes) tuples, in the given order.
template <class Pairs> PyObject* byte_pair_list(const Pairs& pairs) {
  Ref list(PyList_New(Py_ssize_t(std::size(pairs))));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const auto& [left, right] : pairs) {
    PyObject* pair = Py_BuildValue("(y#y#)", std::data(left), Py_ssize_t(std::size(left)),
                                   std::data(right), Py_ssize_t(std::size(right)));
    if (!pair) return nullptr;
    PyList_SetItem(list.get(), i++, pair); // steals the pair
  }
  return list.release();
}

} // namespace tessark::py
