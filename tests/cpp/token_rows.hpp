// The rows of a batch result as vectors, for comparing with documents encoded
// one at a time.
#pragma once

#include "encode/chunks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tessark::testing {

inline std::vector<std::vector<uint32_t>> rows_of(const encode::TokenRows& rows) {
  std::vector<std::vector<uint32_t>> out;
  size_t at = 0;
  for (const int64_t count : rows.counts) {
    out.emplace_back(rows.tokens.data() + at, rows.tokens.data() + at + size_t(count));
    at += size_t(count);
  }
  EXPECT_EQ(at, rows.tokens.size());
  return out;
}

} // namespace tessark::testing
