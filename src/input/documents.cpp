/*
 * Splits text at separator occurrences, over a buffer in memory or a stream read block by block,
 * and picks cut points for parallel work. The two iterators and the cutter share one search:
 * memmem for the next occurrence, plus a walk back and replay for separators that can overlap
 * themselves. The iterators manage with the plain search because they never skip bytes they have
 * not searched; the cutter jumps ahead, may land inside a run of overlapping occurrences, and so
 * needs the replay.
 */
#include "input/documents.hpp"

#include <cstring>

namespace tessark::input {
namespace {

// Whether a proper prefix of s equals a suffix of it (then two occurrences
// can overlap).
bool has_border(std::string_view s) {
  // For "aba" the prefix "a" equals the suffix "a" at k = 1, so the answer is true. k stops short
  // of s.size() because a string always equals itself.
  for (size_t k = 1; k < s.size(); ++k) {
    if (s.substr(0, k) == s.substr(s.size() - k)) return true;
  }
  return false;
}

} // namespace

SeparatorSearch::SeparatorSearch(std::string_view separator)
    : separator_(separator), self_overlapping_(has_border(separator)) {}

size_t SeparatorSearch::find(std::string_view buffer, size_t from, size_t end) const {
  const size_t s = separator_.size();
  // from > end is tested before the subtraction, which would otherwise wrap around.
  if (s == 0 || from > end || end - from < s) return npos;
  const void* hit = memmem(buffer.data() + from, end - from, separator_.data(), s);
  return hit ? size_t(static_cast<const char*>(hit) - buffer.data()) : npos;
}

size_t SeparatorSearch::find_taken(std::string_view buffer, size_t scan_start, size_t from,
                                   size_t end) const {
  size_t q = find(buffer, from, end);
  if (q == npos || !self_overlapping_) return q;
  const size_t s = separator_.size();
  // Walk back to the first occurrence of the run of overlapping occurrences
  // that contains q; the scan takes that one.
  size_t first = q;
  for (;;) {
    // An occurrence overlapping the one at first starts at most s - 1 bytes before it; nothing
    // before scan_start counts.
    const size_t lo = first >= s - 1 + scan_start ? first - (s - 1) : scan_start;
    const size_t earlier = find(buffer, lo, first - 1 + s);
    if (earlier == npos || earlier >= first) break;
    first = earlier;
  }
  // Replay the scan from there.
  size_t taken = first;
  // With "aa" in "aaaaa", scan_start 0 and from 1, q is 1 and first becomes 0; the replay steps
  // from 0 to 2 and returns 2, since the scan passes over 1.
  while (taken < from) {
    taken = find(buffer, taken + s, end);
    if (taken == npos) return npos;
  }
  return taken;
}

SeparatorDocuments::SeparatorDocuments(std::string_view buffer, std::string_view separator,
                                       size_t start, size_t end)
    : buffer_(buffer), search_(separator), position_(start), end_(end) {}

std::optional<std::pair<size_t, size_t>> SeparatorDocuments::next() {
  const size_t s = search_.separator().size();
  while (!finished_ && position_ < end_) {
    const size_t found = s == 0 ? SeparatorSearch::npos : search_.find(buffer_, position_, end_);
    if (found == SeparatorSearch::npos) {
      finished_ = true;
      return std::pair{position_, end_};
    }
    const size_t start = position_;
    position_ = found + s;
    if (found > start) return std::pair{start, found};
  }
  return std::nullopt;
}

StreamSeparatorDocuments::StreamSeparatorDocuments(ByteStream& stream, std::string_view separator,
                                                   size_t block)
    : stream_(stream), search_(separator), pending_(block) {}

Result<std::optional<std::string_view>> StreamSeparatorDocuments::next() {
  if (finished_) return std::nullopt;
  // The view returned last time points into pending_, so its bytes and the separator behind them
  // are dropped only now.
  pending_.consume(std::exchange(handed_out_, 0));
  const size_t s = search_.separator().size();
  for (;;) {
    const std::string_view pending = pending_.view();
    if (s > 0) {
      const size_t found = search_.find(pending, search_start_, pending.size());
      if (found != SeparatorSearch::npos) {
        search_start_ = 0;
        if (found == 0) {
          pending_.consume(s); // empty piece
          continue;
        }
        handed_out_ = found + s;
        return pending.substr(0, found);
      }
      // The last s - 1 bytes may begin a separator that the next block completes: with s = 13 and
      // 65536 bytes pending, the search resumes at 65524.
      search_start_ = pending.size() >= s - 1 ? pending.size() - (s - 1) : 0;
    }
    if (end_of_stream_) {
      finished_ = true;
      if (pending.empty()) return std::nullopt;
      return pending;
    }
    auto n = pending_.fill(stream_);
    if (!n) {
      finished_ = true;
      return fail(std::move(n.error()));
    }
    if (*n == 0) end_of_stream_ = true;
  }
}

std::vector<std::pair<size_t, size_t>> split_at_separators(std::string_view buffer,
                                                           std::string_view separator, size_t n) {
  const size_t length = buffer.size();
  const size_t s = separator.size();
  if (s == 0 || length == 0 || n <= 1) return {{0, length}};
  const SeparatorSearch search(separator);
  const size_t step = length / n;
  std::vector<size_t> cuts = {0};
  for (size_t i = 1; i < n; ++i) {
    const size_t x = i * step;
    if (length - x < s) break;
    // A long document can push the last cut past x; searching from that cut then yields fewer
    // ranges instead of cutting inside the document.
    const size_t from = x > cuts.back() ? x : cuts.back();
    const size_t found = search.find_taken(buffer, cuts.back(), from, length);
    if (found == SeparatorSearch::npos) break;
    if (found + s != cuts.back()) cuts.push_back(found + s);
  }
  if (cuts.back() != length) cuts.push_back(length);
  std::vector<std::pair<size_t, size_t>> ranges;
  for (size_t k = 0; k + 1 < cuts.size(); ++k) ranges.emplace_back(cuts[k], cuts[k + 1]);
  return ranges;
}

} // namespace tessark::input
