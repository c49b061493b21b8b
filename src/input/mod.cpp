/*
 * Counts how often each pre-token occurs in a text whose documents are divided by a separator. The
 * text is cut into ranges, each range is walked document by document into a map of counts, and a
 * parallel reduction joins the partial maps. The thread count and the time taken go to stderr, so
 * the returned map is the only result.
 */
#include "input/mod.hpp"

#include "input/documents.hpp"
#include "pretokenize/fast/r50k.hpp"
#include "util/thread_pool.hpp"

#include <oneapi/tbb/parallel_reduce.h>

#include <cstdio>
#include <vector>

namespace tessark::input {

void count_document_pieces(std::string_view document, PretokenCounts& counts) {
  const auto* text = reinterpret_cast<const uint8_t*>(document.data());
  pretok::R50kPieces pieces = pretok::r50k_pieces(text, document.size());
  pretok::ByteSpan piece;
  while (pieces.next(piece)) {
    ++counts[document.substr(piece.start, piece.end - piece.start)];
  }
}

// Addition gives the same sums either way round, so the maps may be swapped first: with 1000
// entries in `from` and 10 in `into`, only 10 are added one by one. What is left in `from`
// afterwards is not meaningful.
void merge_counts(PretokenCounts& into, PretokenCounts&& from) {
  if (into.empty()) {
    into = std::move(from);
    return;
  }
  if (into.size() < from.size()) std::swap(into, from); // add the smaller map into the larger
  for (const auto& [piece, count] : from) into[piece] += count;
}

PretokenCounts count_pretokens(std::string_view text, std::string_view separator) {
  const auto started = std::chrono::steady_clock::now();
  const size_t threads = pool_threads();
  std::fprintf(stderr, "Using %zu threads for pretokenization\n", threads);
  std::fflush(stderr);

  const std::vector<std::pair<size_t, size_t>> chunks =
      split_at_separators(text, separator, threads);
  // Adds to the map it is given instead of starting a new one, so one task can run several chunks
  // into the same partial map.
  auto count_chunk = [&](size_t k, PretokenCounts& counts) {
    SeparatorDocuments documents(text, separator, chunks[k].first, chunks[k].second);
    while (auto document = documents.next()) {
      count_document_pieces(text.substr(document->first, document->second - document->first),
                            counts);
    }
  };
  PretokenCounts counts;
  if (chunks.size() == 1) {
    count_chunk(0, counts);
  } else {
    // A grain size of 1 lets the range be split down to single chunks; chunks share only the text,
    // which is read and not written.
    counts = oneapi::tbb::parallel_reduce(
        oneapi::tbb::blocked_range<size_t>(0, chunks.size(), 1), PretokenCounts(),
        [&](const oneapi::tbb::blocked_range<size_t>& range, PretokenCounts partial) {
          for (size_t k = range.begin(); k != range.end(); ++k) count_chunk(k, partial);
          return partial;
        },
        [](PretokenCounts left, PretokenCounts right) {
          merge_counts(left, std::move(right));
          return left;
        });
  }

  const auto elapsed = std::chrono::steady_clock::now() - started;
  std::fprintf(stderr, "Pretokenization took %s\n",
               format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))
                   .c_str());
  std::fflush(stderr);
  return counts;
}

std::string format_duration(std::chrono::nanoseconds elapsed) {
  const double ns = double(elapsed.count());
  char text[64];
  // The unit is chosen before rounding: 1,500,000 ns prints as 1.50ms, 999 ns as 999ns.
  if (ns >= 1e9) {
    std::snprintf(text, sizeof text, "%.2fs", ns / 1e9);
  } else if (ns >= 1e6) {
    std::snprintf(text, sizeof text, "%.2fms", ns / 1e6);
  } else if (ns >= 1e3) {
    std::snprintf(text, sizeof text, "%.2f\xc2\xb5s", ns / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.0fns", ns);
  }
  return text;
}

} // namespace tessark::input
