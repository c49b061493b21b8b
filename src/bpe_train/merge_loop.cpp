#include "bpe_train/merge_loop.hpp"

#include "bpe/byte_alphabet.hpp"
#include "bpe_train/merge_queue.hpp"
#include "bpe_train/training_lines.hpp"
#include "util/thread_pool.hpp"

#include <algorithm>
#include <chrono>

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

void MergeTally::start(size_t symbols, uint32_t left_id, uint32_t right_id, uint32_t new_token) {
  left = left_id, right = right_id, new_id = new_token;
  if (++epoch == 0) { // wrapped: no stale marks may look live
    for (Sums& sums : sides) std::fill(sums.seen.begin(), sums.seen.end(), 0);
    epoch = 1;
  }
  for (Sums& sums : sides) {
    if (sums.sum.size() < symbols) {
      sums.sum.resize(symbols);
      sums.seen.resize(symbols, 0);
    }
    sums.touched.clear();
  }
  gained_before.clear();
  gained_after.clear();
}

void MergeTally::absorb(const MergeTally& other) {
  for (size_t side = 0; side < sides.size(); ++side) {
    const Sums& from = other.sides[side];
    for (const uint32_t s : from.touched) add(Side(side), s, from.sum[s]);
  }
  gained_before.insert(gained_before.end(), other.gained_before.begin(), other.gained_before.end());
  gained_after.insert(gained_after.end(), other.gained_after.begin(), other.gained_after.end());
}

MergeEffects MergeTally::effects() const {
  MergeEffects out;
  for (size_t side = 0; side < sides.size(); ++side) {
    for (const uint32_t s : sides[side].touched)
      out.deltas.emplace_back(key(Side(side), s), sides[side].sum[s]);
  }
  for (const auto& [s, w] : gained_before) out.new_positions.emplace_back(key(BeforeNew, s), w);
  for (const auto& [s, w] : gained_after) out.new_positions.emplace_back(key(NewAfter, s), w);
  return out;
}

namespace {

// Words of one merge are scattered over the arrays: fetch the record a few
// words ahead and the symbols of the one after next while working on this one.
inline void prefetch_word(const Words& words, std::span<const uint32_t> list, size_t i) {
  if (i + 8 < list.size()) __builtin_prefetch(&words.list[list[i + 8]]);
  if (i + 4 < list.size())
    __builtin_prefetch(words.symbols.data() + words.list[list[i + 4]].offset);
}

// `Bounded`: the filter has a length bound (else every pair counts, and the
// checks compile away).
template <bool Bounded>
void merge_word(Words& words, uint32_t w, const PairFilter& filter, MergeTally& out) {
  auto counts = [&](uint32_t x, uint32_t y) { return !Bounded || filter.counts(x, y); };
  Word& word = words.list[w];
  const size_t n = word.length;
  if (n < 2) return;
  uint32_t* s = words.symbols.data() + word.offset;
  const int64_t k = word.count;
  const uint32_t left = out.left, right = out.right, new_id = out.new_id;
  // Left-to-right with a separate write position: symbols before `write` are
  // final (a merged token included), so s[write - 1] is the current left
  // neighbour and two adjacent occurrences give the pair (new, new).
  // Nothing moves before the first occurrence. A neighbour equal to the new
  // token (an earlier occurrence, or a token joined again) makes the pair
  // one of the new token's sides.
  size_t read = 0;
  while (read + 1 < n && !(s[read] == left && s[read + 1] == right)) ++read;
  if (read + 1 >= n) return; // a stale index entry: the pair is gone from this word
  size_t write = read;
  while (read < n) {
    if (read + 1 < n && s[read] == left && s[read + 1] == right) {
      if (write > 0) {
        const uint32_t before = s[write - 1];
        if (counts(before, left)) {
          if (before == new_id) {
            out.add(MergeTally::NewAfter, left, -k);
          } else {
            out.add(MergeTally::BeforeLeft, before, -k);
          }
        }
        if (counts(before, new_id)) {
          out.add(MergeTally::BeforeNew, before, k);
          out.gained_before.emplace_back(before, w);
        }
      }
      if (read + 2 < n) {
        const uint32_t after = s[read + 2];
        if (counts(right, after)) {
          if (after == new_id) {
            out.add(MergeTally::BeforeNew, right, -k);
          } else {
            out.add(MergeTally::RightAfter, after, -k);
          }
        }
        if (counts(new_id, after)) {
          out.add(MergeTally::NewAfter, after, k);
          out.gained_after.emplace_back(after, w);
        }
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

void apply_merge(Words& words, std::span<const uint32_t> word_indices, uint32_t left,
                 uint32_t right, uint32_t new_id, size_t symbols, MergeEffectsScratch& scratch,
                 const PairFilter& filter) {
  MergeTally& total = scratch.total;
  total.start(symbols, left, right, new_id);
  auto merge_range = [&](size_t begin, size_t end, MergeTally& tally) {
    for (size_t i = begin; i < end; ++i) {
      prefetch_word(words, word_indices, i);
      if (filter.lengths) {
        merge_word<true>(words, word_indices[i], filter, tally);
      } else {
        merge_word<false>(words, word_indices[i], filter, tally);
      }
    }
  };
  const size_t threads = pool_threads();
  if (word_indices.size() <= scratch.parallel_threshold(threads)) {
    merge_range(0, word_indices.size(), total);
    return;
  }
  // One chunk of ceil(|W| / threads) words per thread, each with its own
  // tally (workers rewrite disjoint words), then the tallies summed in
  // chunk order, so the words of every gained pair stay ascending.
  const size_t chunk = (word_indices.size() + threads - 1) / threads;
  const size_t chunks = (word_indices.size() + chunk - 1) / chunk;
  if (scratch.chunks.size() < chunks) scratch.chunks.resize(chunks);
  parallel_for_each_index(chunks, [&](size_t c) {
    MergeTally& mine = scratch.chunks[c];
    mine.start(symbols, left, right, new_id);
    const size_t begin = c * chunk;
    merge_range(begin, std::min(word_indices.size(), begin + chunk), mine);
  });
  for (size_t c = 0; c < chunks; ++c) total.absorb(scratch.chunks[c]);
}

MergeEffects apply_merge(Words& words, std::span<const uint32_t> word_indices, uint32_t left,
                         uint32_t right, uint32_t new_id) {
  size_t symbols = size_t(std::max({left, right, new_id})) + 1;
  for (const uint32_t w : word_indices)
    for (const uint32_t s : words.symbols_of(w)) symbols = std::max<size_t>(symbols, s + 1);
  MergeEffectsScratch scratch;
  apply_merge(words, word_indices, left, right, new_id, symbols, scratch);
  return scratch.total.effects();
}

namespace {

// Queue orders: the higher count first; among equal counts the pair the tie
// rule puts first. Every rule orders distinct pairs strictly (assembled bytes
// falls back to the ids when two tokens have the same bytes), so the queue's
// maximum is exactly the winner among all pairs sharing the highest count,
// and the result never depends on insertion or hashing order.
// The queue's keys are pair ids; an entry's tie value is its pair's rank
// under the rule (`tie`).
struct HuggingFaceOrder {
  const std::array<uint32_t, 256>* rank;
  uint64_t tie(PairKey key) const {
    const uint32_t l = pair_left(key), r = pair_right(key);
    return uint64_t(l < 256 ? (*rank)[l] : l) << 32 | (r < 256 ? (*rank)[r] : r);
  }
  template <class E> bool operator()(const E& a, const E& b) const {
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.tie < b.tie;
  }
};

struct RawIdOrder {
  uint64_t tie(PairKey key) const { return key; }
  template <class E> bool operator()(const E& a, const E& b) const {
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.tie < b.tie;
  }
};

// Token bytes change rank as tokens are made, so this rule compares them
// each time; the tie value is the pair itself, the last resort.
struct AssembledBytesOrder {
  const std::vector<std::string>* vocab;
  uint64_t tie(PairKey key) const { return key; }
  template <class E> bool operator()(const E& a, const E& b) const {
    if (a.priority != b.priority) return a.priority > b.priority;
    const PairKey ka = a.tie, kb = b.tie;
    const std::string& al = (*vocab)[pair_left(ka)];
    const std::string& bl = (*vocab)[pair_left(kb)];
    if (const int c = al.compare(bl)) return c < 0;
    const std::string& ar = (*vocab)[pair_right(ka)];
    const std::string& br = (*vocab)[pair_right(kb)];
    if (const int c = ar.compare(br)) return c < 0;
    return ka < kb;
  }
};

// Every pair the loop has counted, by a dense id: the queue, the index of
// words and a merge's lookups work on ids; only a merge's distinct changed
// pairs are looked up by their key.
//
// A pair's words are written once: when the loop starts, or by the merge
// that makes the pair (its words hold the new token), all of them at once.
// So every list is a range of one array, appended to, never a vector of its
// own (millions of small allocations); a list that grows again (a joined
// token made twice) moves to the end.
struct PairTable {
  boost::unordered_flat_map<PairKey, uint32_t, PairKeyHash> id;
  std::vector<PairKey> keys;
  struct Range {
    uint64_t start = 0;
    uint32_t size = 0;
  };
  std::vector<Range> ranges; // per id: its words in `listed`
  std::vector<uint32_t> listed;

  uint32_t id_of(PairKey key) {
    auto [at, fresh] = id.try_emplace(key, uint32_t(keys.size()));
    if (fresh) {
      keys.push_back(key);
      ranges.emplace_back();
    }
    return at->second;
  }
  std::span<uint32_t> words(uint32_t pair) {
    const Range r = ranges[pair];
    return {listed.data() + r.start, r.size};
  }
  // Room for `n` more words of `pair` at the end of its list; returns where
  // they go.
  uint64_t extend(uint32_t pair, uint32_t n) {
    Range& r = ranges[pair];
    if (r.size > 0 && r.start + r.size != listed.size()) {
      const uint64_t moved = listed.size();
      listed.resize(moved + r.size);
      std::copy_n(listed.begin() + int64_t(r.start), r.size, listed.begin() + int64_t(moved));
      r.start = moved;
    } else if (r.size == 0) {
      r.start = listed.size();
    }
    const uint64_t at = r.start + r.size;
    r.size += n;
    listed.resize(listed.size() + n);
    return at;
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
MergeStop merge_until_done(TrainingWords& state, PairTable& pairs, Tokens& tokens, uint64_t base,
                           std::vector<std::pair<std::string, std::string>>& merges,
                           const TrainOptions& options, Reporter& reporter, Order order) {
  MergeQueue<Order> queue(order);
  queue.reserve(state.pair_counts.size());
  for (const auto& [key, count] : state.pair_counts)
    queue.add(pairs.id_of(key), count, order.tie(key));
  state.pair_counts = {};

  const uint64_t planned = options.vocab_size > base ? options.vocab_size - base : 0;
  ProgressBar::Options bar_options = options.progress;
  bar_options.length = planned;
  bar_options.unit = "merges";
  if (bar_options.line_interval_seconds <= 0) bar_options.line_interval_seconds = 10;
  ProgressBar bar(bar_options, reporter);
  MergeEffectsScratch scratch;
  // Per other symbol s of the merge being published, for (s, new) and
  // (new, s): the pair's id, and first the number of words it gained, then
  // where the next of them goes in the table's lists.
  struct GainedAt {
    uint32_t id;
    uint64_t next;
  };
  std::vector<GainedAt> gained_at[2];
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
    const uint32_t winner = queue.pop().key;
    const PairKey key = pairs.keys[winner];
    const uint32_t left = pair_left(key), right = pair_right(key);
    merges.emplace_back(tokens.bytes[left], tokens.bytes[right]);
    std::string token = joined(tokens.bytes[left], tokens.bytes[right], prefix);
    auto [known, fresh] = tokens.ids.try_emplace(token, uint32_t(tokens.bytes.size()));
    const uint32_t new_id = known->second;
    if (fresh) {
      tokens.bytes.push_back(std::move(token));
      tokens.lengths.push_back(tokens.lengths[left] + tokens.lengths[right]);
      ++made;
    }

    // Lists are written in word order (one that grew again may not be);
    // a word that gained the pair twice is listed twice.
    std::span<uint32_t> where = pairs.words(winner);
    if (!std::is_sorted(where.begin(), where.end())) std::sort(where.begin(), where.end());
    where = where.first(size_t(std::unique(where.begin(), where.end()) - where.begin()));
    PairFilter filter;
    if (options.max_token_length) {
      filter = {tokens.lengths.data(), first_merged_id, *options.max_token_length};
    }
    const size_t symbols = tokens.bytes.size();
    apply_merge(state.words, where, left, right, new_id, symbols, scratch, filter);
    // The merged pair never occurs again (a merge's token covers both of its
    // parts, so neither of them can be it): its list is done with.
    pairs.ranges[winner].size = 0;

    // Publish: one lookup per distinct changed pair, then the words of the
    // gained pairs, grouped by pair (a counting sort by the other symbol).
    const MergeTally& tally = scratch.total;
    for (auto& at : gained_at)
      if (at.size() < symbols) at.resize(symbols);
    for (size_t side = 0; side < tally.sides.size(); ++side) {
      const MergeTally::Sums& sums = tally.sides[side];
      const bool gains = side == MergeTally::BeforeNew || side == MergeTally::NewAfter;
      for (const uint32_t s : sums.touched) {
        const PairKey changed = tally.key(MergeTally::Side(side), s);
        const uint32_t id = pairs.id_of(changed);
        if (gains) gained_at[side == MergeTally::NewAfter][s] = {id, 0};
        if (sums.sum[s] != 0) queue.add(id, sums.sum[s], order.tie(changed));
      }
    }
    for (int k = 0; k < 2; ++k) {
      const auto& gained = k ? tally.gained_after : tally.gained_before;
      std::vector<GainedAt>& at = gained_at[k];
      for (const auto& entry : gained) ++at[entry.first].next;
      const auto& touched = tally.sides[k ? MergeTally::NewAfter : MergeTally::BeforeNew].touched;
      for (const uint32_t s : touched) {
        if (at[s].next > 0) at[s].next = pairs.extend(at[s].id, uint32_t(at[s].next));
      }
      for (const auto& [s, w] : gained) pairs.listed[at[s].next++] = w;
    }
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
  PairTable pairs;
  pairs.id.reserve(state.pair_index.size());
  for (auto& [key, words] : state.pair_index) {
    const uint32_t id = pairs.id_of(key);
    const uint64_t at = pairs.extend(id, uint32_t(words.size()));
    std::copy(words.begin(), words.end(), pairs.listed.begin() + int64_t(at));
    std::vector<uint32_t>().swap(words);
  }
  state.pair_index = {};
  switch (options.tie_breaking) {
  case TieBreaking::HuggingFace:
    stop = merge_until_done(state, pairs, tokens, base, result.merges, options, reporter,
                            HuggingFaceOrder{&bpe::byte_level_rank()});
    break;
  case TieBreaking::RawTokenIds:
    stop = merge_until_done(state, pairs, tokens, base, result.merges, options, reporter,
                            RawIdOrder{});
    break;
  case TieBreaking::AssembledBytes:
    stop = merge_until_done(state, pairs, tokens, base, result.merges, options, reporter,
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
