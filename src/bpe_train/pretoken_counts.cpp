#include "bpe_train/pretoken_counts.hpp"

#include "input/documents.hpp"
#include "pretokenize/pieces.hpp"
#include "util/thread_pool.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace tessark::bpe_train {

uint64_t count_document_pieces(std::string_view document, pretok::PretokenizerKind split,
                               PretokenCounts& counts) {
  const auto* text = reinterpret_cast<const uint8_t*>(document.data());
  uint64_t pieces = 0;
  pretok::for_each_piece(split, text, document.size(), [&](pretok::ByteSpan piece) {
    ++counts[document.substr(piece.start, piece.end - piece.start)];
    ++pieces;
  });
  return pieces;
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
                               pretok::PretokenizerKind split, CountProgress* progress) {
  const size_t threads = pool_threads();

  const std::vector<std::pair<size_t, size_t>> chunks =
      input::split_at_separators(text, separator, threads);
  auto count_chunk = [&](size_t k, PretokenCounts& counts) {
    // Distinct pieces grow much slower than text: about one per 100-200
    // bytes on real corpora at these sizes. Reserving that much (capped)
    // saves most of the rehashing without holding much memory.
    counts.reserve(std::min<size_t>((chunks[k].second - chunks[k].first) / 160, size_t(1) << 20));
    input::SeparatorDocuments documents(text, separator, chunks[k].first, chunks[k].second);
    CountTally tally(progress);
    size_t at = chunks[k].first;
    while (auto document = documents.next()) {
      const size_t length = document->second - document->first;
      // The bytes before a document are the separators it follows.
      tally.bytes(document->first - at);
      tally.document(length,
                     count_document_pieces(text.substr(document->first, length), split, counts));
      at = document->second;
    }
    // Up to the next chunk: the separator between the two (the text's end
    // after the last); the first chunk also takes what comes before it.
    const size_t next = k + 1 < chunks.size() ? chunks[k + 1].first : text.size();
    tally.bytes(next - at);
    if (k == 0) tally.bytes(chunks[0].first);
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
  return std::move(maps[0]);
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
