#include "bpe_train/merge_loop.hpp"

#include "bpe/byte_alphabet.hpp"
#include "bpe_train/merge_queue.hpp"
#include "bpe_train/training_lines.hpp"
#include "util/thread_pool.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace tessark::bpe_train {

Result<TieBreaking> parse_tie_breaking(std::string_view text) {
  if (text == "huggingface") return TieBreaking::HuggingFace;
  if (text == "raw_token_ids") return TieBreaking::RawTokenIds;
  if (text == "assembled_bytes") return TieBreaking::AssembledBytes;
  return fail("tie_breaking must be 'huggingface', 'raw_token_ids', or 'assembled_bytes', got " +
                  quoted(text),
              ErrorKind::Value);
}

Result<TieBreaking> check_train_arguments(uint64_t vocab_size, std::string_view tie_breaking) {
  if (vocab_size >= (uint64_t(1) << 32)) {
    return fail("vocab_size must be less than 2^32", ErrorKind::Assertion);
  }
  return parse_tie_breaking(tie_breaking);
}

namespace {

// A concurrent map split into shards, each guarded by its own reader-writer
// lock; a writer holds one shard lock at a time.
template <class V> class ShardedMap {
public:
  static constexpr unsigned kShardBits = 4;
  static constexpr size_t kShards = size_t(1) << kShardBits;

  static size_t shard_of(PairKey key) { return mix64(key) >> (64 - kShardBits); }

  // Calls f(value, item) for every (key, item) of `items` (all of them keys
  // of this shard; values default-constructed when absent), under one hold
  // of the shard's exclusive lock.
  template <class Item, class F>
  void update_all(size_t shard, const std::vector<std::pair<PairKey, Item>>& items, F&& f) {
    if (items.empty()) return;
    Shard& s = shards_[shard];
    std::unique_lock lock(s.lock);
    for (const auto& [key, item] : items) f(s.map[key], item);
  }

  template <class F> void for_each(F&& f) {
    for (size_t k = 0; k < kShards; ++k) {
      Shard& s = shards_[k];
      std::shared_lock lock(s.lock);
      for (auto& [key, value] : s.map) f(key, value);
    }
  }

  void clear() {
    for (size_t k = 0; k < kShards; ++k) shards_[k].map.clear();
  }

private:
  struct alignas(64) Shard {
    std::shared_mutex lock;
    boost::unordered_flat_map<PairKey, V, PairKeyHash> map;
  };
  std::unique_ptr<Shard[]> shards_{new Shard[kShards]};
};

// What one worker collects over its words before publishing it.
struct LocalEffects {
  boost::unordered_flat_map<PairKey, int64_t, PairKeyHash> deltas;
  std::vector<std::pair<PairKey, uint32_t>> positions;

  void add(uint32_t x, uint32_t y, int64_t amount, uint32_t word) {
    const PairKey key = pair_key(x, y);
    deltas[key] += amount;
    if (amount > 0) positions.emplace_back(key, word);
  }
};

// Words of one merge are scattered over the arrays: fetch the record a few
// words ahead and the symbols of the one after next while working on this one.
inline void prefetch_word(const Words& words, const std::vector<uint32_t>& list, size_t i) {
  if (i + 8 < list.size()) __builtin_prefetch(&words.list[list[i + 8]]);
  if (i + 4 < list.size())
    __builtin_prefetch(words.symbols.data() + words.list[list[i + 4]].offset);
}

void merge_word(Words& words, uint32_t w, uint32_t left, uint32_t right, uint32_t new_id,
                const PairFilter& filter, LocalEffects& out) {
  Word& word = words.list[w];
  const size_t n = word.length;
  if (n < 2) return;
  uint32_t* s = words.symbols.data() + word.offset;
  const int64_t k = word.count;
  auto add = [&](uint32_t x, uint32_t y, int64_t amount) {
    if (filter.counts(x, y)) out.add(x, y, amount, w);
  };
  // Left-to-right with a separate write position: symbols before `write` are
  // final (a merged token included), so s[write - 1] is the current left
  // neighbour and two adjacent occurrences give the pair (new, new).
  // Nothing moves before the first occurrence.
  size_t read = 0;
  while (read + 1 < n && !(s[read] == left && s[read + 1] == right)) ++read;
  if (read + 1 >= n) return; // a stale index entry: the pair is gone from this word
  size_t write = read;
  while (read < n) {
    if (read + 1 < n && s[read] == left && s[read + 1] == right) {
      if (write > 0) {
        const uint32_t before = s[write - 1];
        add(before, left, -k);
        add(before, new_id, k);
      }
      if (read + 2 < n) {
        const uint32_t after = s[read + 2];
        add(right, after, -k);
        add(new_id, after, k);
      }
      s[write++] = new_id;
      read += 2;
    } else {
      s[write++] = s[read++];
    }
  }
  word.length = uint32_t(write);
}

} // namespace

// Scratch of apply_merge kept across merges, so a merge allocates nothing
// once the maps have grown.
struct MergeEffectsScratch::State {
  static constexpr size_t kShards = ShardedMap<int64_t>::kShards;
  struct Chunk {
    LocalEffects local;
    std::vector<std::vector<std::pair<PairKey, int64_t>>> deltas_by_shard{kShards};
    std::vector<std::vector<std::pair<PairKey, uint32_t>>> positions_by_shard{kShards};
  };
  LocalEffects serial;
  std::vector<Chunk> chunks;
  ShardedMap<int64_t> deltas;
  ShardedMap<std::vector<uint32_t>> positions;
};

MergeEffectsScratch::MergeEffectsScratch() : state_(std::make_unique<State>()) {}
MergeEffectsScratch::~MergeEffectsScratch() = default;

void apply_merge(Words& words, const std::vector<uint32_t>& word_indices, uint32_t left,
                 uint32_t right, uint32_t new_id, MergeEffectsScratch& scratch,
                 MergeEffects& effects, const PairFilter& filter) {
  using State = MergeEffectsScratch::State;
  State& state = *scratch.state_;
  effects.deltas.clear();
  effects.new_positions.clear();
  const size_t threads = pool_threads();
  if (word_indices.size() <= scratch.parallel_threshold(threads)) {
    LocalEffects& local = state.serial;
    local.deltas.clear();
    local.positions.swap(effects.new_positions);
    for (size_t i = 0; i < word_indices.size(); ++i) {
      prefetch_word(words, word_indices, i);
      merge_word(words, word_indices[i], left, right, new_id, filter, local);
    }
    effects.deltas.assign(local.deltas.begin(), local.deltas.end());
    local.positions.swap(effects.new_positions);
    return;
  }

  // One chunk of ceil(|W| / threads) words per thread. Workers rewrite
  // disjoint words and publish their sums into the shared sharded maps,
  // shard by shard, so each shard lock is taken once per chunk.
  const size_t chunk = (word_indices.size() + threads - 1) / threads;
  const size_t chunks = (word_indices.size() + chunk - 1) / chunk;
  if (state.chunks.size() < chunks) state.chunks.resize(chunks);
  parallel_for_each_index(chunks, [&](size_t c) {
    State::Chunk& mine = state.chunks[c];
    LocalEffects& local = mine.local;
    local.deltas.clear();
    local.positions.clear();
    const size_t begin = c * chunk, end = std::min(word_indices.size(), begin + chunk);
    for (size_t i = begin; i < end; ++i) {
      prefetch_word(words, word_indices, i);
      merge_word(words, word_indices[i], left, right, new_id, filter, local);
    }
    for (auto& list : mine.deltas_by_shard) list.clear();
    for (auto& list : mine.positions_by_shard) list.clear();
    for (const auto& entry : local.deltas) {
      mine.deltas_by_shard[ShardedMap<int64_t>::shard_of(entry.first)].push_back(entry);
    }
    for (const auto& entry : local.positions) {
      mine.positions_by_shard[ShardedMap<int64_t>::shard_of(entry.first)].push_back(entry);
    }
    for (size_t s = 0; s < State::kShards; ++s) {
      state.deltas.update_all(s, mine.deltas_by_shard[s],
                              [](int64_t& sum, int64_t amount) { sum += amount; });
      state.positions.update_all(
          s, mine.positions_by_shard[s],
          [](std::vector<uint32_t>& list, uint32_t word) { list.push_back(word); });
    }
  });
  state.deltas.for_each([&](PairKey key, int64_t sum) { effects.deltas.emplace_back(key, sum); });
  state.positions.for_each([&](PairKey key, const std::vector<uint32_t>& list) {
    for (uint32_t w : list) effects.new_positions.emplace_back(key, w);
  });
  state.deltas.clear();
  state.positions.clear();
}

MergeEffects apply_merge(Words& words, const std::vector<uint32_t>& word_indices, uint32_t left,
                         uint32_t right, uint32_t new_id) {
  MergeEffectsScratch scratch;
  MergeEffects effects;
  apply_merge(words, word_indices, left, right, new_id, scratch, effects);
  return effects;
}

namespace {

// Queue orders: the higher count first; among equal counts the pair the tie
// rule puts first. Every rule orders distinct pairs strictly (assembled bytes
// falls back to the ids when two tokens have the same bytes), so the queue's
// maximum is exactly the winner among all pairs sharing the highest count,
// and the result never depends on insertion or hashing order.
struct HuggingFaceOrder {
  const std::array<uint32_t, 256>* rank;
  uint64_t tie_key(PairKey key) const {
    const uint32_t l = pair_left(key), r = pair_right(key);
    return uint64_t(l < 256 ? (*rank)[l] : l) << 32 | (r < 256 ? (*rank)[r] : r);
  }
  template <class E> bool operator()(const E& a, const E& b) const {
    if (a.priority != b.priority) return a.priority > b.priority;
    return tie_key(a.key) < tie_key(b.key);
  }
};

struct RawIdOrder {
  template <class E> bool operator()(const E& a, const E& b) const {
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.key < b.key;
  }
};

struct AssembledBytesOrder {
  const std::vector<std::string>* vocab;
  template <class E> bool operator()(const E& a, const E& b) const {
    if (a.priority != b.priority) return a.priority > b.priority;
    const std::string& al = (*vocab)[pair_left(a.key)];
    const std::string& bl = (*vocab)[pair_left(b.key)];
    if (const int c = al.compare(bl)) return c < 0;
    const std::string& ar = (*vocab)[pair_right(a.key)];
    const std::string& br = (*vocab)[pair_right(b.key)];
    if (const int c = ar.compare(br)) return c < 0;
    return a.key < b.key;
  }
};

// The state the merge loop grows: tokens by internal id (the bytes, the
// marked symbols, then merged tokens in creation order), the bytes of text
// each covers, and every token's id by its bytes.
struct Tokens {
  std::vector<std::string> bytes;
  std::vector<uint32_t> lengths;
  boost::unordered_flat_map<std::string, uint32_t> ids;
};

// The joined bytes of (left, right): right loses the continuing prefix when
// it starts with it, as BpeTrainer builds its tokens.
std::string joined(const std::string& left, std::string_view right, std::string_view prefix) {
  if (!prefix.empty() && right.starts_with(prefix)) right.remove_prefix(prefix.size());
  std::string out;
  out.reserve(left.size() + right.size());
  out += left;
  out += right;
  return out;
}

template <class Order>
MergeStop merge_until_done(TrainingWords& state, Tokens& tokens, uint64_t base,
                           std::vector<std::pair<std::string, std::string>>& merges,
                           const TrainOptions& options, Reporter& reporter, Order order) {
  MergeQueue<PairKey, Order> queue(order);
  queue.reserve(state.pair_counts.size());
  for (const auto& [key, count] : state.pair_counts) queue.insert(key, count);
  state.pair_counts = {};

  const uint64_t planned = options.vocab_size > base ? options.vocab_size - base : 0;
  ProgressBar::Options bar_options = options.progress;
  bar_options.length = planned;
  bar_options.unit = "merges";
  ProgressBar bar(bar_options, reporter);
  MergeEffectsScratch scratch;
  MergeEffects effects;
  const int64_t least = int64_t(
      std::min<uint64_t>(std::max<uint64_t>(options.min_frequency, 1), uint64_t(INT64_MAX)));
  const uint32_t first_merged_id = uint32_t(tokens.bytes.size());
  const std::string& prefix = options.symbols.continuing_subword_prefix;
  uint64_t made = 0; // new tokens, which the vocabulary counts
  MergeStop stop = MergeStop::VocabularyFull;

  while (made < planned) {
    bar.set_position(merges.size());
    if (queue.empty() || queue.top().priority < 1) {
      stop = MergeStop::NoPairs;
      break;
    }
    if (queue.top().priority < least) {
      stop = MergeStop::BelowMinFrequency;
      break;
    }
    const PairKey winner = queue.pop().key;
    const uint32_t left = pair_left(winner), right = pair_right(winner);
    merges.emplace_back(tokens.bytes[left], tokens.bytes[right]);
    std::string token = joined(tokens.bytes[left], tokens.bytes[right], prefix);
    auto [known, fresh] = tokens.ids.try_emplace(token, uint32_t(tokens.bytes.size()));
    const uint32_t new_id = known->second;
    if (fresh) {
      tokens.bytes.push_back(std::move(token));
      tokens.lengths.push_back(tokens.lengths[left] + tokens.lengths[right]);
      ++made;
    }

    auto found = state.pair_index.find(winner);
    if (found == state.pair_index.end()) continue;
    std::vector<uint32_t>& where = found->second;
    std::sort(where.begin(), where.end());
    where.erase(std::unique(where.begin(), where.end()), where.end());
    PairFilter filter;
    if (options.max_token_length) {
      filter = {tokens.lengths.data(), first_merged_id, *options.max_token_length};
    }
    apply_merge(state.words, where, left, right, new_id, scratch, effects, filter);
    // The merged pair never occurs again (a merge's token covers both of its
    // parts, so neither of them can be it), so its word list is no longer
    // needed.
    std::vector<uint32_t>().swap(where);
    for (const auto& [key, delta] : effects.deltas) queue.add(key, delta);
    for (const auto& [key, word] : effects.new_positions) state.pair_index[key].push_back(word);
  }
  bar.set_position(merges.size());
  bar.finish();
  return stop;
}

} // namespace

TrainingResult run_merge_loop(TrainingWords&& words, const TrainOptions& options,
                              Reporter& reporter) {
  const auto started = std::chrono::steady_clock::now();
  TrainingWords state = std::move(words);
  Tokens tokens;
  // vocab_size is only an upper bound (the queue may run out long before).
  const size_t expected = std::min<uint64_t>(options.vocab_size, 1u << 16) + 1024;
  tokens.bytes.reserve(expected);
  tokens.lengths.reserve(expected);
  for (uint32_t b = 0; b < 256; ++b) {
    tokens.bytes.emplace_back(1, char(b));
    if (state.alphabet.test(b)) tokens.ids.emplace(tokens.bytes.back(), b);
  }
  for (const std::string& marked : state.marked) {
    tokens.ids.emplace(marked, uint32_t(tokens.bytes.size()));
    tokens.bytes.push_back(marked);
  }
  tokens.lengths.assign(tokens.bytes.size(), 1);
  const uint32_t first_merged_id = uint32_t(tokens.bytes.size());
  const uint64_t alphabet = state.alphabet.count();
  const uint64_t base = options.special_tokens.size() + alphabet + state.marked.size();
  reporter.progress_line(
      merging_started_line(state.words.list.size(), state.total_words, alphabet,
                           options.vocab_size > base ? options.vocab_size - base : 0));

  TrainingResult result;
  MergeStop stop = MergeStop::VocabularyFull;
  switch (options.tie_breaking) {
  case TieBreaking::HuggingFace:
    stop = merge_until_done(state, tokens, base, result.merges, options, reporter,
                            HuggingFaceOrder{&bpe::byte_level_rank()});
    break;
  case TieBreaking::RawTokenIds:
    stop = merge_until_done(state, tokens, base, result.merges, options, reporter, RawIdOrder{});
    break;
  case TieBreaking::AssembledBytes:
    stop = merge_until_done(state, tokens, base, result.merges, options, reporter,
                            AssembledBytesOrder{&tokens.bytes});
    break;
  }

  // The vocabulary: special tokens first or after the alphabet (its bytes in
  // ascending order), then the marked symbols and the merged tokens in the
  // order of their ids.
  std::vector<std::string>& vocab = result.vocab;
  vocab.reserve(base + tokens.bytes.size() - first_merged_id);
  auto add_specials = [&] {
    for (const std::string& special : options.special_tokens) vocab.push_back(special);
  };
  if (options.special_tokens_first) add_specials();
  for (uint32_t b = 0; b < 256; ++b)
    if (state.alphabet.test(b)) vocab.push_back(tokens.bytes[b]);
  if (!options.special_tokens_first) add_specials();
  for (size_t id = 256; id < tokens.bytes.size(); ++id)
    vocab.push_back(std::move(tokens.bytes[id]));

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  reporter.progress_line(
      training_done_line(vocab.size(), result.merges.size(), stop, options.min_frequency, seconds));
  return result;
}

Result<TrainingResult> train_bpe(const TrainInput& input, const CountSettings& counting,
                                 const TrainOptions& options, Reporter& reporter) {
  Result<WordCounts> counts = count_words(input, counting, reporter);
  if (!counts) return fail(std::move(counts.error()));
  Result<TrainingWords> words = build_words(*counts, options.symbols);
  if (!words) return fail(std::move(words.error()));
  if (auto unchanged = counts->unchanged(); !unchanged) return fail(std::move(unchanged.error()));
  return run_merge_loop(std::move(*words), options, reporter);
}

} // namespace tessark::bpe_train
