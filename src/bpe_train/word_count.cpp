#include "bpe_train/word_count.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tessark::bpe_train {

std::string_view KeyArena::copy(std::string_view bytes) {
  if (used_ + bytes.size() > capacity_) {
    capacity_ = std::max<size_t>(size_t(1) << 20, bytes.size());
    blocks_.push_back(std::make_unique<char[]>(capacity_));
    used_ = 0;
  }
  char* out = blocks_.back().get() + used_;
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  used_ += bytes.size();
  return {out, bytes.size()};
}

void WordCounts::absorb(WordCounts&& other) {
  input::merge_counts(counts, std::move(other.counts));
  for (auto& owner : other.keep_alive) keep_alive.push_back(std::move(owner));
  for (auto& arena : other.arenas) arenas.push_back(std::move(arena));
}

namespace {

Result<WordCounts> count_bytes(std::string_view data, std::string_view separator) {
  WordCounts words;
  words.counts = input::count_pretokens(data, separator);
  return words;
}

} // namespace

Result<WordCounts> count_words(const TrainInput& input, std::optional<std::string_view> separator) {
  const std::string_view sep = separator.value_or(kDefaultSeparator);
  if (const auto* bytes = std::get_if<BytesInput>(&input)) return count_bytes(bytes->data, sep);
  return fail("path input is not available in this build", ErrorKind::OS);
}

Result<TrainingWords> build_words(const WordCounts& counts) {
  if (counts.counts.size() > size_t(UINT32_MAX)) {
    return fail("too many distinct words for 32-bit word indices: " +
                std::to_string(counts.counts.size()));
  }
  TrainingWords out;
  Words& words = out.words;
  size_t total = 0;
  for (const auto& entry : counts.counts) total += entry.first.size();
  words.symbols.reserve(total);
  words.list.reserve(counts.counts.size());

  // One growable array of word indices per byte pair: a direct cell instead
  // of a hash lookup per adjacent pair while the index is built.
  std::vector<std::vector<uint32_t>> cells(256 * 256);
  for (const auto& [piece, count] : counts.counts) {
    const uint32_t index = uint32_t(words.list.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(piece.data());
    words.list.push_back({words.symbols.size(), uint32_t(piece.size()), int64_t(count)});
    for (size_t i = 0; i < piece.size(); ++i) words.symbols.push_back(bytes[i]);
    for (size_t i = 0; i + 1 < piece.size(); ++i) {
      std::vector<uint32_t>& cell = cells[size_t(bytes[i]) << 8 | bytes[i + 1]];
      if (cell.empty() || cell.back() != index) cell.push_back(index);
    }
  }
  for (size_t c = 0; c < cells.size(); ++c) {
    if (cells[c].empty()) continue;
    // Word indices were appended in ascending order, so the cell is already a set.
    out.pair_index.emplace(pair_key(uint32_t(c >> 8), uint32_t(c & 255)), std::move(cells[c]));
  }
  cells = {};

  std::printf("%zu unique words\n", words.list.size());
  std::fflush(stdout);

  for (size_t w = 0; w < words.list.size(); ++w) {
    const std::span<const uint32_t> s = words.symbols_of(w);
    const int64_t count = words.list[w].count;
    for (size_t i = 0; i + 1 < s.size(); ++i) out.pair_counts[pair_key(s[i], s[i + 1])] += count;
  }
  return out;
}

} // namespace tessark::bpe_train
