// Result rows as Arrow data: a large_list<uint32> array ("+L" of "I") over
// the native buffers themselves, the flat ids and the rows' int64 offsets,
// exported through the C Data Interface (lib/arrow_abi.hpp) by an
// `ArrowRows` object. Both buffers live in one column shared by the
// ArrowRows object and every array or stream exported from it; the last of
// them to be released frees the column, so an array a consumer imported
// stays valid after the object and the tokenizer are gone.
#pragma once

#include "encode/page_buffer.hpp"
#include "lib/py.hpp"

#include <cstdint>
#include <vector>

namespace tessark::py {

// The rows as pyarrow.LargeListArray of uint32 when pyarrow imports (read
// through pyarrow.array, which takes the buffers in place), else the
// ArrowRows object itself. `offsets` holds rows + 1 values from 0. A new
// reference, or nullptr with the exception set.
PyObject* arrow_token_rows(encode::PageBuffer<uint32_t>&& ids, std::vector<int64_t>&& offsets);

} // namespace tessark::py
