/*
 * Carries token data and text between Python and C++. Results go out as numpy arrays laid over the
 * memory of a C++ container, which a capsule set as the array's base keeps alive. Documents come
 * in as a DocumentInput, which refers to the Python object's text, to UTF-8 made here or, for a
 * bytearray, to a copy. Token ids are appended to a vector, in one block from a uint32 array or
 * else item by item. When a Python call or a check fails, the result is null or false with an
 * exception set.
 */
#include "lib/arrays.hpp"

// Must come before the numpy header, which uses it to name the API table that numpy_ready fills.
#define PY_ARRAY_UNIQUE_SYMBOL tessark_numpy_api
#include <numpy/arrayobject.h>

#include "util/utf32_to_utf8.hpp"

#include <algorithm>
#include <cstring>

namespace tessark::py {
namespace {

template <class Container> void free_owned(PyObject* capsule) {
  delete static_cast<Container*>(PyCapsule_GetPointer(capsule, "tessark.vector"));
}

// A one-dimensional array over the container's memory; the container moves
// into the array's base object.
template <class Container> PyObject* wrap_owned(Container&& values, int typenum) {
  if (!numpy_ready()) return nullptr;
  auto* owned = new Container(std::move(values));
  Ref base(PyCapsule_New(owned, "tessark.vector", free_owned<Container>));
  if (!base) {
    // Nothing else owns the container until the capsule exists. From then on the capsule frees it,
    // so the later failure paths must not delete it.
    delete owned;
    return nullptr;
  }
  npy_intp dims[1] = {npy_intp(owned->size())};
  Ref array(PyArray_SimpleNewFromData(1, dims, typenum, owned->data()));
  if (!array) return nullptr;
  // This call takes over the base reference even when it fails, hence release().
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), base.release()) < 0)
    return nullptr;
  return array.release();
}

template <class T> PyObject* wrap_vector(std::vector<T>&& values, int typenum) {
  // A non-null data pointer even for no elements, so every result is a view
  // with a base object.
  if (values.capacity() == 0) values.reserve(1);
  return wrap_owned(std::move(values), typenum);
}

bool id_from_object(PyObject* item, uint32_t& out) {
  // An int is read as it is (most ids): no __index__ call, no new reference.
  Ref index = PyLong_Check(item) ? Ref::borrowed(item) : Ref(PyNumber_Index(item));
  if (!index) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 is also a valid result, so only a pending exception marks failure. 2**64 gives -1 with
  // overflow set and no exception, and is refused below, as are -1 and 4294967296; 4294967295
  // passes.
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow || v < 0 || v > 0xFFFFFFFFLL) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = uint32_t(v);
  return true;
}

} // namespace

bool numpy_ready() {
  // Set only on success, so a failed import is tried again at the next call.
  static bool ready = false;
  if (ready) return true;
  if (_import_array() < 0) return false;
  ready = true;
  return true;
}

bool readable_in_place(PyObject* array) {
  auto* a = reinterpret_cast<PyArrayObject*>(array);
  if (PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a)) return true;
  PyErr_SetString(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
  return false;
}

PyObject* wrap_ids(std::vector<uint32_t>&& ids) { return wrap_vector(std::move(ids), NPY_UINT32); }

PyObject* wrap_counts(std::vector<int64_t>&& counts) {
  return wrap_vector(std::move(counts), NPY_INT64);
}

PyObject* wrap_ids(encode::PageBuffer<uint32_t>&& ids) {
  return wrap_owned(std::move(ids), NPY_UINT32);
}

// Strs this long or longer go through DocumentInput::convert_own for
// StrUtf8::Own: below it the ASCII check costs more than the conversion
// saves; above the upper bound the two buffers (eight bytes a character)
// would outweigh the copy CPython keeps.
constexpr Py_ssize_t kOwnUtf8Min = 1024;
constexpr Py_ssize_t kOwnUtf8Max = Py_ssize_t(1) << 24;

bool DocumentInput::encode_code_points(PyObject* str, uint32_t* cps, uint8_t* out) {
  const auto n = size_t(PyUnicode_GetLength(str));
  if (!PyUnicode_AsUCS4(str, reinterpret_cast<Py_UCS4*>(cps), Py_ssize_t(n), 0)) return false;
  const size_t length = utf8::utf32_to_utf8(cps, n, out);
  // A lone surrogate: the codec's UnicodeEncodeError, which names it.
  if (length == utf8::kNotEncodable) return utf8_of(str, view_);
  view_ = std::string_view(reinterpret_cast<const char*>(out), length);
  return true;
}

bool DocumentInput::convert_own(PyObject* str) {
  const auto n = size_t(PyUnicode_GetLength(str));
  // The code points are freed on return; the UTF-8 stays in utf8_, which view_ points into.
  std::unique_ptr<uint32_t[]> cps(new uint32_t[n]);
  utf8_.reset(new uint8_t[utf8::utf8_room(n)]);
  if (encode_code_points(str, cps.get(), utf8_.get())) return true;
  utf8_.reset();
  return false;
}

bool DocumentInput::convert_into(PyObject* str, Utf8Scratch& scratch) {
  const auto n = size_t(PyUnicode_GetLength(str));
  scratch.code_points.resize(n);
  if (!encode_code_points(str, scratch.code_points.data(), scratch.take(utf8::utf8_room(n))))
    return false;
  // take() returned worst-case room without marking it used, as the real length is known only now.
  scratch.use(view_.size());
  return true;
}

// Looks for room in the current block, then in later ones already allocated, then adds a block of
// at least 1 MiB. The rest of a block it leaves is passed over: with 1,000,000 of 1,048,576 bytes
// used, a request for 60,000 moves on. Growing blocks_ keeps earlier pointers valid, since each
// block's bytes are a separate allocation.
uint8_t* Utf8Scratch::take(size_t bytes) {
  constexpr size_t kBlock = size_t(1) << 20;
  while (block_ < blocks_.size() && blocks_[block_].size - used_ < bytes) {
    ++block_;
    used_ = 0;
  }
  if (block_ == blocks_.size()) {
    const size_t size = std::max(bytes, kBlock);
    blocks_.push_back({std::unique_ptr<uint8_t[]>(new uint8_t[size]), size});
    used_ = 0;
  }
  return blocks_[block_].bytes.get() + used_;
}

namespace {

// Whether a str goes through DocumentInput::convert_own: a long one that is
// not ASCII. -1 with the exception set.
int takes_own_utf8(PyObject* str) {
  const Py_ssize_t n = PyUnicode_GetLength(str);
  if (n < kOwnUtf8Min || n > kOwnUtf8Max) return 0;
  Ref ascii(PyObject_CallMethod(str, "isascii", nullptr));
  if (!ascii) return -1;
  return ascii.get() == Py_False;
}

} // namespace

bool convert_document(PyObject* obj, DocumentInput& out, StrUtf8 how) {
  if (PyUnicode_Check(obj)) {
    const int own = how == StrUtf8::Own ? takes_own_utf8(obj) : 0;
    if (own < 0) return false;
    // A str with lone surrogates fails with the codec's UnicodeEncodeError,
    // which names the position.
    if (!(own ? out.convert_own(obj) : utf8_of(obj, out.view_))) return false;
    out.owner_ = Ref::borrowed(obj);
    out.from_str_ = true;
    return true;
  } else if (PyBytes_Check(obj)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return false;
    // The view points into the bytes object itself, so this reference must last as long as the
    // view.
    out.owner_ = Ref::borrowed(obj);
    out.view_ = std::string_view(data, size_t(size));
    return true;
  } else if (PyByteArray_Check(obj)) {
    // A bytearray can change or be resized later, so its bytes are copied. copied_ records that
    // the text is in copy_; view_ is not set here.
    out.copy_.assign(PyByteArray_AsString(obj), size_t(PyByteArray_Size(obj)));
    out.copied_ = true;
    return true;
  }
  std::string message = "expected str or bytes, got " + type_text(obj);
  if (path_text(obj)) {
    message += "; to encode files, use encode_files";
  } else {
    PyErr_Clear();
  }
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

bool convert_document(PyObject* obj, DocumentInput& out, Utf8Scratch& scratch) {
  if (PyUnicode_Check(obj)) {
    const int own = takes_own_utf8(obj);
    if (own < 0) return false;
    if (own) {
      if (!out.convert_into(obj, scratch)) return false;
      out.owner_ = Ref::borrowed(obj);
      out.from_str_ = true;
      return true;
    }
  }
  // Kept avoids a second ASCII check on a str that was just found not to need the scratch.
  return convert_document(obj, out, StrUtf8::Kept);
}

bool convert_text_document(PyObject* obj, const char* name, DocumentInput& out) {
  if (!text_argument(obj, name, out.view_)) return false;
  out.owner_ = Ref::borrowed(obj);
  out.from_str_ = true;
  return true;
}

bool convert_token_ids(PyObject* obj, std::vector<uint32_t>& out) {
  if (!numpy_ready()) return false;
  if (PyArray_Check(obj)) {
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    Ref uint32(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_UINT32)));
    // Arrays of another type, byte order or dimension are not refused here; they go on to the
    // item-by-item path, which range-checks each id.
    if (PyArray_NDIM(array) == 1 &&
        PyArray_EquivTypes(PyArray_DESCR(array), reinterpret_cast<PyArray_Descr*>(uint32.get()))) {
      // A uint32 array with gaps, such as a[::2], is an error and does not fall back to that path.
      if (!readable_in_place(obj)) return false;
      const size_t n = size_t(PyArray_DIM(array, 0));
      const size_t at = out.size();
      out.resize(at + n);
      if (n) std::memcpy(out.data() + at, PyArray_DATA(array), n * sizeof(uint32_t));
      return true;
    }
  }
  // A str would pass the sequence check below, so it is refused first.
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "expected a sequence of token ids, got a str");
    return false;
  }
  if (!PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "expected a sequence of token ids, got %s",
                 type_text(obj).c_str());
    return false;
  }
  return collect_items(
      obj, out, [](PyObject* item, Py_ssize_t, uint32_t& id) { return id_from_object(item, id); });
}

} // namespace tessark::py
