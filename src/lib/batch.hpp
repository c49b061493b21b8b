// Batch and file encoding as Python sees it: converting the `inputs` of
// encode_batch into documents read in place, running the native drivers
// without the interpreter lock, and turning their flat id array and counts
// into the result rows (an awkward.Array, or a list of NumPy arrays when
// awkward is not installed; Arrow rows on request); and reading such rows
// back for batch decoding.
#pragma once

#include "encode/chunks.hpp"
#include "encode/driver.hpp"
#include "encode/special_token_rows.hpp"
#include "lib/arrays.hpp"
#include "lib/arrow_abi.hpp"
#include "lib/py.hpp"

#include <string_view>
#include <vector>

namespace tessark::py {

// The documents of one batch and what keeps their bytes alive: the converted
// elements of a sequence, the flat content array of an awkward input, or
// the exported stream and arrays of an Arrow input (arrays released first).
struct DocumentBatch {
  std::vector<std::string_view> documents;
  std::vector<DocumentInput> elements;
  Ref content;
  arrow::Imported arrow;
  bool from_str = false; // str elements (sequence input)
};

// The form of the result rows of a batch or file call: the default
// (awkward, or NumPy arrays without it) or Arrow (lib/arrow_output.hpp).
enum class RowsOutput { Default, Arrow };

// The `output` keyword: None (the default), 'awkward' or 'arrow'; false
// with ValueError (TypeError for a non-str) set.
bool convert_rows_output(PyObject* obj, RowsOutput& out);

// Converts `inputs` (a sequence of str, a sequence of bytes / bytearray, an
// Arrow column of strings (lib/arrow_input.hpp), or an awkward Array of
// strings or bytestrings). With `skip_nulls`, a null of an Arrow column or
// a None in a sequence is an empty document. False with TypeError (or the
// exception awkward raised, or ValueError for an Arrow column) set.
bool convert_batch(PyObject* inputs, bool skip_nulls, DocumentBatch& out);

// A non-empty list or tuple of str, which encode_batch takes while it
// converts (stream_rows): 1 with `list` (a list of its items) and
// `characters` (their total length) set; 0 for any other input, which
// convert_batch takes; -1 with the exception set.
int str_sequence(PyObject* inputs, Ref& list, size_t& characters);

// The rows of a list of str (str_sequence) through `stream`: each str's UTF-8
// (CPython's, kept with the str, as convert_batch takes it) goes to the
// stream in order under the interpreter lock, while the stream's chunks
// encode on the pool; then, without the lock, the rest. A str that cannot be
// converted (lone surrogates) stops the stream and raises its
// UnicodeEncodeError, as convert_batch would before any encoding. With
// `special_tokens`, its ids go around every row.
PyObject* stream_rows(PyObject* list, encode::DocumentStream& stream, RowsOutput output,
                      const bpe::PostProcessor* special_tokens = nullptr);

// Rows of token ids for batch decoding, flat: row i is ids[ends[i - 1],
// ends[i]) (from 0 for the first row).
struct IdRows {
  std::vector<uint32_t> ids;
  std::vector<size_t> ends;
};

// Converts `rows`: an awkward Array of id lists (what encode_batch returns),
// read through its flat content, Arrow lists of integers
// (lib/arrow_input.hpp), or a sequence of rows, each taken as
// convert_token_ids takes it. False with TypeError (or the error of a row,
// its index named) set.
bool convert_id_rows(PyObject* rows, IdRows& out);

// The result rows of a batch or file call.
PyObject* make_token_rows(encode::TokenRows&& rows, RowsOutput output = RowsOutput::Default);

// Runs `work` (returning Result<TokenRows>) without the interpreter lock and
// builds the rows.
template <class Work> PyObject* rows_without_gil(Work&& work, RowsOutput output) {
  Result<encode::TokenRows> rows;
  {
    ReleaseGil unlocked;
    rows = work();
  }
  if (!rows) return raise(rows.error());
  return make_token_rows(std::move(*rows), output);
}

} // namespace tessark::py
