// Zeroed memory for large tables that are read at random: at 2 MiB and more
// it is its own mapping, aligned to 2 MiB and advised onto huge pages (where
// the system has them), so that a lookup anywhere in it does not also miss
// the address translation cache; smaller requests come from the heap.
#pragma once

#include <cstddef>

namespace tessark {

// nullptr when refused.
void* allocate_zeroed(size_t bytes);
// Frees memory from allocate_zeroed(bytes) with the same `bytes`.
void free_zeroed(void* p, size_t bytes);

} // namespace tessark
