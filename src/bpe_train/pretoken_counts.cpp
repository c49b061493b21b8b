#include "bpe_train/pretoken_counts.hpp"

#include "bpe_train/count_spill.hpp"
#include "input/documents.hpp"
#include "pretokenize/pieces.hpp"
#include "util/thread_pool.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace tessark::bpe_train {

uint64_t count_document_pieces(std::string_view document, pretok::PretokenizerKind split,
                               PretokenCounts& counts, CountSpill* spill) {
  const auto* text = reinterpret_cast<const uint8_t*>(document.data());
  uint64_t pieces = 0;
  pretok::for_each_piece(split, text, document.size(), [&](pretok::ByteSpan piece) {
    const auto [at, inserted] =
        counts.try_emplace(document.substr(piece.start, piece.end - piece.start), 0);
    ++at->second;
    ++pieces;
    if (inserted && spill && spill->full(counts.size())) spill->spill(counts);
  });
  return pieces;
}

std::vector<std::pair<std::string_view, uint64_t>> sorted_entries(const PretokenCounts& counts) {
  // By a key of the first eight bytes first, so most comparisons are one
  // integer comparison and only entries sharing those bytes compare the rest.
  std::vector<std::pair<std::string_view, uint64_t>> entries(counts.begin(), counts.end());
  struct Keyed {
    uint64_t head; // the first eight bytes, big-endian, zero-padded
    uint32_t index;
  };
  std::vector<Keyed> keyed(entries.size());
  for (size_t k = 0; k < entries.size(); ++k) {
    const std::string_view bytes = entries[k].first;
    uint64_t head = 0;
    for (size_t i = 0; i < 8; ++i) head = head << 8 | (i < bytes.size() ? uint8_t(bytes[i]) : 0);
    keyed[k] = {head, uint32_t(k)};
  }
  std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    if (a.head != b.head) return a.head < b.head;
    // Equal heads: both hold the same first bytes (a shorter one padded
    // with zeros may equal a longer one's zeros), so compare the whole.
    return entries[a.index].first < entries[b.index].first;
  });
  std::vector<std::pair<std::string_view, uint64_t>> out;
  out.reserve(entries.size());
  for (const Keyed& k : keyed) out.push_back(entries[k.index]);
  return out;
}

void merge_counts(PretokenCounts& into, PretokenCounts&& from) {
  if (into.empty()) {
    into = std::move(from);
    return;
  }
  // Swapping is harmless because addition is symmetric and the keys of both maps view text that
  // neither map owns.
  if (into.size() < from.size()) std::swap(into, from); // add the smaller map into the larger
  for (const auto& [piece, count] : from) into[piece] += count;
}

PretokenCounts count_pretokens(std::string_view text, std::string_view separator,
                               pretok::PretokenizerKind split, CountProgress* progress,
                               CountSpill* spill) {
  const size_t threads = pool_threads();

  const std::vector<std::pair<size_t, size_t>> chunks =
      input::split_at_separators(text, separator, threads);
  auto count_chunk = [&](size_t k, PretokenCounts& counts) {
    // Distinct pieces grow much slower than text: about one per 100-200
    // bytes on real corpora at these sizes. Reserving that much (capped)
    // saves most of the rehashing without holding much memory.
    size_t reserve = std::min<size_t>((chunks[k].second - chunks[k].first) / 160, size_t(1) << 20);
    if (spill) reserve = std::min(reserve, spill->entries_share());
    counts.reserve(reserve);
    input::SeparatorDocuments documents(text, separator, chunks[k].first, chunks[k].second);
    CountTally tally(progress);
    size_t at = chunks[k].first;
    while (auto document = documents.next()) {
      const size_t length = document->second - document->first;
      // The bytes before a document are the separators it follows.
      tally.bytes(document->first - at);
      tally.document(length, count_document_pieces(text.substr(document->first, length), split,
                                                   counts, spill));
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
        if (right >= n) return;
        merge_counts(maps[left], std::move(maps[right]));
        if (spill && spill->full(maps[left].size())) spill->spill(maps[left]);
      });
    }
  }
  return std::move(maps[0]);
}

// The largest unit that gives at least 1 is chosen: 1,500,000 ns prints as "1.50ms".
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
