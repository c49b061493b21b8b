// Arrow columns of text as encode_batch inputs: any object exporting the
// PyCapsule interface (__arrow_c_stream__, else __arrow_c_array__) whose
// type is string ("u"), large_string ("U") or string_view ("vu"), or a
// struct of one such column (a table or query result of one column), read
// in place through the C Data Interface (lib/arrow_abi.hpp). The batch
// keeps the exported stream and arrays, and releases them with itself.
#pragma once

#include "lib/batch.hpp"

namespace tessark::py {

// 1 with `out` holding the rows of `obj` (chunks in order) when it exports
// Arrow data; 0 when it exports none; -1 with the exception set: TypeError
// naming the format of any other type, ValueError naming the first null row
// (an empty document instead when `skip_nulls`), or for a malformed array.
int convert_arrow(PyObject* obj, bool skip_nulls, DocumentBatch& out);

// 1 with `out` holding the rows of token ids of `obj` when it exports Arrow
// data: a list or large_list ("+l", "+L") of 8- to 64-bit integers, copied
// out (the export is released on return); 0 when it exports none; -1 with
// the exception set: TypeError naming any other format, ValueError for a
// null row or id (naming the row) or a malformed array, OverflowError for an
// id outside 0..2**32-1 (naming the row).
int convert_arrow_rows(PyObject* obj, IdRows& out);

} // namespace tessark::py
