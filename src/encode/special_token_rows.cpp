/*
 * Lengthens the flat id buffer, then fills it from the end, so no row's ids are overwritten before
 * they have moved.
 */
#include "encode/special_token_rows.hpp"

#include <algorithm>
#include <cstring>

namespace tessark::encode {

void add_special_tokens(TokenRows& rows, const bpe::PostProcessor& post) {
  if (!post.adds_tokens() || rows.counts.empty()) return;
  const size_t before = post.before.size(), after = post.after.size();
  size_t from = rows.tokens.size(); // the end of the row being moved, as it is
  rows.tokens.reserve(from + rows.counts.size() * (before + after));
  for (size_t i = 0; i < rows.counts.size(); ++i) { // the buffer's new length
    rows.tokens.append(post.before.data(), before);
    rows.tokens.append(post.after.data(), after);
  }
  // Taken after the appends, which may reallocate the buffer.
  TokenId* ids = rows.tokens.data();
  size_t to = rows.tokens.size(); // where it ends once moved
  // Counts {2, 1} with one id on each side: `to` starts at 7, `from` at 3; the last row moves from
  // 2 to 5, the first from 0 to 1.
  for (size_t i = rows.counts.size(); i-- > 0;) {
    const size_t count = size_t(rows.counts[i]);
    to -= after;
    std::copy(post.after.begin(), post.after.end(), ids + to);
    to -= count;
    from -= count;
    // Source and target overlap when a row is longer than its shift.
    std::memmove(ids + to, ids + from, count * sizeof(TokenId));
    to -= before;
    std::copy(post.before.begin(), post.before.end(), ids + to);
    rows.counts[i] += int64_t(before + after);
  }
}

} // namespace tessark::encode
