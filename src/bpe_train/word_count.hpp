// Word counting for training: the training input becomes its distinct
// pretokens ("words", cut by one split kind) with their frequencies, then the
// starting state of the merge loop: the alphabet, the words as symbol arrays,
// the counts of adjacent symbol pairs and, per pair, the words that contain it.
#pragma once

#include "bpe_train/count_spill.hpp"
#include "bpe_train/counts_file.hpp"
#include "bpe_train/pretoken_counts.hpp"
#include "input/file_source.hpp"
#include "pretokenize/kind.hpp"
#include "util/error.hpp"
#include "util/piece_hash.hpp"
#include "util/report.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <array>

#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessark::bpe_train {

// The bytes of a Python bytes object, counted in place.
struct BytesInput {
  std::string_view data;
};
// A bare path: plain text split at the separator, or JSON Lines (field
// "text") when its name says so (input::detect_path_kind). A name ending in
// .gz, .zst or .zstd is decompressed first. A file this build does not read
// is refused (input::check_readable).
struct PathInput {
  std::string path;
};
// The files of a file source, each cut into documents by `format` (the
// separator argument of training does not apply).
struct FilesInput {
  std::vector<std::string> paths;
  input::DocumentFormat format;
};
// Pretoken counts given directly (say the summed counts of the parts of a
// corpus): equal pretokens are summed, zero counts ignored. The keys of the
// words point into these strings.
struct CountsInput {
  CountEntries entries;
};
using TrainInput = std::variant<BytesInput, PathInput, FilesInput, CountsInput>;

// Owned storage for pretoken keys that do not point into a live input buffer.
class KeyArena {
public:
  std::string_view copy(std::string_view bytes);
  // Bytes of the keys copied (blocks hold up to 1 MiB more).
  size_t bytes() const { return copied_; }

private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;
  size_t capacity_ = 0;
  size_t copied_ = 0;
};

// A mapped input file the keys of some counts point into.
struct MappedInput {
  std::string path;
  std::shared_ptr<const input::LoadedFile> file;
};

// Pretoken bytes -> occurrences. The keys point into the input (a bytes
// object held in `keep_alive`, a file in `mapped`) or into `arenas`.
struct WordCounts {
  PretokenCounts counts;
  std::vector<std::shared_ptr<const void>> keep_alive;
  std::vector<MappedInput> mapped;
  std::vector<std::unique_ptr<KeyArena>> arenas;

  // Adds `other` into this map, taking over the storage its keys point into.
  void absorb(WordCounts&& other);
  // Bytes of the arenas.
  size_t key_bytes() const;
  // A mapped file shrunk by another process reads as zeros where its bytes
  // were, so keys read after counting may have changed: whoever reads them
  // asks this once done. OSError naming the first such file.
  Result<void> unchanged() const;
};

// The default document separator of bytes and path input.
inline constexpr std::string_view kDefaultSeparator = "<|endoftext|>";

// How the input is cut into words.
struct CountSettings {
  pretok::PretokenizerKind split = pretok::PretokenizerKind::R50k;
  // The document separator of bytes and path input: absent means
  // kDefaultSeparator, empty the whole input as one document. File sources
  // keep their own format.
  std::optional<std::string_view> separator;
  // A memory budget for counting: tables past it are written to disk as
  // sorted runs and merged at the end (count_spill.hpp).
  SpillSettings spill = {};
  // Only the this many most frequent words are kept (ties: the first in
  // byte order); all when absent.
  std::optional<uint64_t> max_words = std::nullopt;
};

// Counts the words of `input`. Counts given directly are summed (their split
// is the caller's business), and must outlive the result. Reports a line
// when counting starts, a transfer meter while it runs, a line when spilled
// runs are merged and a summary when it is done (bytes, documents, words,
// distinct words, time). Then cuts the words to settings.max_words.

Result<WordCounts> count_words(const TrainInput& input, const CountSettings& settings,
                               Reporter& reporter);

// The words of one file of a file source, its bytes, documents and words
// added to `progress` (when given). Open and read errors are OSError naming
// the file, a record that is not usable JSON Lines is ValueError naming the
// file and line.
Result<WordCounts> count_file(const std::string& path, const input::DocumentFormat& format,
                              pretok::PretokenizerKind split, CountProgress* progress,
                              CountSpill* spill = nullptr);

// Keeps the `max_words` most frequent words of `counts`; among equal counts
// at the cut, the first in byte order.
void keep_most_frequent(WordCounts& counts, uint64_t max_words);

// A token pair packed as left << 32 | right.
using PairKey = uint64_t;
inline PairKey pair_key(uint32_t left, uint32_t right) { return uint64_t(left) << 32 | right; }
inline uint32_t pair_left(PairKey key) { return uint32_t(key >> 32); }
inline uint32_t pair_right(PairKey key) { return uint32_t(key); }

using PairCounts = boost::unordered_flat_map<PairKey, int64_t, PairKeyHash>;
// Pair -> indices of words that contain or once contained it. Kept unsorted
// and possibly with repeats while the merge loop appends; sorted and made
// unique when the pair is merged.
using PairIndex = boost::unordered_flat_map<PairKey, std::vector<uint32_t>, PairKeyHash>;

// One distinct pretoken: its current symbols live in Words::symbols at
// [offset, offset + length) and shrink in place as merges apply.
struct Word {
  uint64_t offset;
  uint32_t length;
  int64_t count;
};

struct Words {
  std::vector<uint32_t> symbols;
  std::vector<Word> list;

  std::span<const uint32_t> symbols_of(size_t index) const {
    const Word& w = list[index];
    return {symbols.data() + w.offset, w.length};
  }
};

// Which bytes the vocabulary starts from and how a word's bytes become its
// first symbols, with the meanings of `tokenizers`' BpeTrainer.
struct SymbolOptions {
  // Bytes in the alphabet whether or not the words hold them (all 256 by
  // default).
  std::bitset<256> initial_alphabet = std::bitset<256>().set();
  // At most this many bytes in the alphabet: the initial ones first, then
  // the bytes seen most often (occurrences in words times their counts),
  // among equal frequencies the first in byte-level order. No limit when
  // absent. A byte left out of the alphabet is dropped from every word, so
  // its neighbours become adjacent.
  std::optional<uint64_t> limit_alphabet;
  // Marks on a word's symbols, by their place in the pretoken (before bytes
  // outside the alphabet are dropped): the prefix on every byte but the
  // first, the suffix on the last. Empty: no mark.
  std::string continuing_subword_prefix;
  std::string end_of_word_suffix;
};

// The bytes of the alphabet: the initial ones, then the others with a
// positive frequency by falling frequency (ties: byte-level order), cut to
// the limit. `frequency` is indexed by byte.
std::bitset<256> choose_alphabet(const std::array<uint64_t, 256>& frequency,
                                 const SymbolOptions& options);

// Token ids of the merge loop: 0..255 are the bytes (those outside the
// alphabet never occur), then the marked symbols in ascending order of their
// bytes, then one id per merged token.
inline constexpr uint32_t kFirstMarkedId = 256;

struct TrainingWords {
  Words words;
  PairCounts pair_counts;
  PairIndex pair_index;
  std::bitset<256> alphabet;
  // The bytes of marked symbols, ids kFirstMarkedId onwards.
  std::vector<std::string> marked;
  uint64_t total_words = 0; // occurrences: the sum of the words' counts
};

// Builds the alphabet, the words (in byte order of the pretokens), the
// initial pair counts and the pair index.
Result<TrainingWords> build_words(const WordCounts& counts, const SymbolOptions& options = {});

} // namespace tessark::bpe_train
