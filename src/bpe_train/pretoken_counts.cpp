#include "bpe_train/pretoken_counts.hpp"

#include "input/documents.hpp"
#include "pretokenize/pieces.hpp"
#include "util/thread_pool.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace tessark::bpe_train {

void count_document_pieces(std::string_view document, PretokenCounts& counts) {
  const auto* text = reinterpret_cast<const uint8_t*>(document.data());
  pretok::PieceIterator pieces(pretok::PretokenizerKind::R50k, text, document.size());
  pretok::ByteSpan piece;
  while (pieces.next(piece)) {
    ++counts[document.substr(piece.start, piece.end - piece.start)];
  }
}

void merge_counts(PretokenCounts& into, PretokenCounts&& from) {
  if (into.empty()) {
    into = std::move(from);
    return;
  }
  if (into.size() < from.size()) std::swap(into, from); // add the smaller map into the larger
  for (const auto& [piece, count] : from) into[piece] += count;
}

PretokenCounts count_pretokens(std::string_view text, std::string_view separator,
                               Reporter& reporter) {
  const auto started = std::chrono::steady_clock::now();
  const size_t threads = pool_threads();
  reporter.progress_line("Using " + std::to_string(threads) + " threads for pretokenization");

  const std::vector<std::pair<size_t, size_t>> chunks =
      input::split_at_separators(text, separator, threads);
  auto count_chunk = [&](size_t k, PretokenCounts& counts) {
    // Distinct pieces grow much slower than text: about one per 100-200
    // bytes on real corpora at these sizes. Reserving that much (capped)
    // saves most of the rehashing without holding much memory.
    counts.reserve(std::min<size_t>((chunks[k].second - chunks[k].first) / 160, size_t(1) << 20));
    input::SeparatorDocuments documents(text, separator, chunks[k].first, chunks[k].second);
    while (auto document = documents.next()) {
      count_document_pieces(text.substr(document->first, document->second - document->first),
                            counts);
    }
  };
  // One map per chunk, then a pairwise tree reduction on the pool; the maps
  // are moved, never copied.
  const size_t n = chunks.size();
  std::vector<PretokenCounts> maps(n);
  if (n == 1) {
    count_chunk(0, maps[0]);
  } else {
    parallel_for_each_index(n, [&](size_t k) { count_chunk(k, maps[k]); });
    for (size_t width = 1; width < n; width *= 2) {
      parallel_for_each_index((n + 2 * width - 1) / (2 * width), [&](size_t pair) {
        const size_t left = pair * 2 * width, right = left + width;
        if (right < n) merge_counts(maps[left], std::move(maps[right]));
      });
    }
  }
  PretokenCounts counts = std::move(maps[0]);

  const auto elapsed = std::chrono::steady_clock::now() - started;
  reporter.progress_line(
      "Pretokenization took " +
      format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
  return counts;
}

std::string format_duration(std::chrono::nanoseconds elapsed) {
  const double ns = double(elapsed.count());
  char text[64];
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

} // namespace tessark::bpe_train
