#include "bpe/model.hpp"

#include <algorithm>
#include <functional>
#include <tuple>

namespace tessark::bpe {
namespace {

// Positions must fit in uint8_t with room for an out-of-range value: the 255 that marks "no
// predecessor" has to stay at or above n. The ranked scan also packs a position into 8 bits.
constexpr size_t kSmallLimit = 32;
// Equal to kNoToken, so a missing merge compares greater than any real id and a minimum search
// passes over it.
constexpr uint32_t kNone32 = 0xFFFFFFFFu;

// Bytes that never occur in UTF-8 text; a vocabulary may lack their tokens.
bool tolerated_missing_byte(unsigned b) { return b == 0xC0 || b == 0xC1 || b >= 0xF5; }

// The token a merge makes from its priority: the priority itself in the
// first form of MergeMap, so that the merge loops of tables whose ids follow
// their merges read nothing more than before; a read of the rank table in
// the second.
struct PriorityIsToken {
  TokenId operator()(TokenId priority) const { return priority; }
};
struct RankTable {
  const TokenId* tokens;
  TokenId operator()(TokenId priority) const { return tokens[priority]; }
};

// Writes the symbols reachable from position 0 through `next` to the front.
template <class Next> void compact(std::vector<TokenId>& symbols, const Next& next, size_t n) {
  // Each link points to a later position, so `out` never overtakes `i` and no symbol is
  // overwritten before it is read. The last link must be n or more to end the walk.
  size_t out = 0;
  for (size_t i = 0; i < n; i = next[i]) symbols[out++] = symbols[i];
  symbols.resize(out);
}

} // namespace

namespace detail {

// Up to 32 symbols: 8-bit links and a linear minimum scan over the pair
// priorities, all on the stack. For short pretokens this beats any heap: the
// scan touches one or two cache lines and needs no allocation.
// `initial_pair(i)` is the merge priority of the initial symbols i and i + 1
// (the merge table's answer, or the byte pair array's).
// `find(left, right)` answers the later lookups (MergeMap::find, or the
// same answer through a filter), and `token(priority)` is the token a merge
// makes (MergeMap::merged, as one of the two forms below).
template <class Find, class InitialPair, class Token>
[[gnu::always_inline]] inline void merge_small_from(const Find& find, std::vector<TokenId>& symbols,
                                                    InitialPair&& initial_pair,
                                                    const Token& token) {
  const size_t n = symbols.size();
  TokenId* sym = symbols.data();
  uint8_t next[kSmallLimit];
  uint8_t prev[kSmallLimit];
  uint32_t pair[kSmallLimit];
  for (size_t i = 0; i < n; ++i) {
    next[i] = uint8_t(i + 1);
    prev[i] = uint8_t(i - 1); // 255 for position 0
  }
  for (size_t i = 0; i + 1 < n; ++i) pair[i] = initial_pair(i);
  const size_t last = n - 1;
  for (;;) {
    uint32_t best = pair[0];
    size_t c = 0;
    for (size_t i = 1; i < last; ++i) {
      if (pair[i] < best) {
        best = pair[i];
        c = i;
      }
    }
    if (best == kNone32) break;
    sym[c] = token(best);
    const size_t f = next[c];
    next[c] = next[f];
    pair[f] = kNone32;
    const size_t after = next[c];
    if (after < n) {
      prev[after] = uint8_t(c);
      pair[c] = find(sym[c], sym[after]);
    } else {
      pair[c] = kNone32;
    }
    const size_t before = prev[c];
    if (before < n) pair[before] = find(sym[before], sym[c]);
  }
  compact(symbols, next, n);
}

// Any length: doubly linked positions and a binary min-heap of
// (priority << 32 | position) with lazy invalidation. Stale entries are
// dropped when popped, so each merge costs O(log n) and a long run of one
// repeated byte stays O(n log n) instead of quadratic. The current priority
// of every position's pair is kept alongside, so checking a popped entry
// needs no table lookup.
template <class Find, class InitialPair, class Token>
[[gnu::always_inline]] inline void merge_large_from(const Find& find, std::vector<TokenId>& symbols,
                                                    MergeWorkspace& ws, InitialPair&& initial_pair,
                                                    const Token& token) {
  const size_t n = symbols.size();
  TokenId* sym = symbols.data();
  auto& next = ws.next;
  auto& prev = ws.prev;
  auto& heap = ws.heap;
  next.resize(n);
  prev.resize(n);
  heap.clear();
  // pair_id[i]: priority of (symbol i, its successor), kNoToken for none.
  ws.rank.resize(n);
  TokenId* pair_id = ws.rank.data();
  for (size_t i = 0; i < n; ++i) {
    next[i] = uint32_t(i + 1);
    prev[i] = uint32_t(i - 1);
  }
  next[n - 1] = kNone32;
  prev[0] = kNone32;
  pair_id[n - 1] = kNoToken;
  for (size_t i = 0; i + 1 < n; ++i) {
    const TokenId m = initial_pair(i);
    pair_id[i] = m;
    if (m != kNoToken) heap.push_back(uint64_t(m) << 32 | i);
  }
  const auto greater = std::greater<uint64_t>();
  std::make_heap(heap.begin(), heap.end(), greater);
  auto update = [&](uint32_t i) __attribute__((always_inline)) {
    const TokenId m = find(sym[i], sym[next[i]]);
    pair_id[i] = m;
    if (m != kNoToken) {
      heap.push_back(uint64_t(m) << 32 | i);
      std::push_heap(heap.begin(), heap.end(), greater);
    }
  };
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), greater);
    const uint64_t top = heap.back();
    heap.pop_back();
    const uint32_t t = uint32_t(top);
    const TokenId r = TokenId(top >> 32);
    const uint32_t u = next[t];
    // Stale: t was absorbed or is last, or its pair changed since the push.
    if (u == kNone32 || pair_id[t] != r) continue;
    sym[t] = token(r);
    next[t] = next[u];
    if (next[u] != kNone32) prev[next[u]] = t;
    next[u] = kNone32;
    pair_id[u] = kNoToken;
    pair_id[t] = kNoToken;
    if (prev[t] != kNone32) update(prev[t]);
    if (next[t] != kNone32) update(t);
  }
  size_t out = 0;
  for (uint32_t i = 0; i != kNone32; i = next[i]) sym[out++] = sym[i];
  symbols.resize(out);
}

void merge_small(const MergeMap& merges, std::vector<TokenId>& symbols) {
  const TokenId* sym = symbols.data();
  const auto find = [&](TokenId left, TokenId right)
                        __attribute__((always_inline)) { return merges.find(left, right); };
  const auto initial_pair = [&](size_t i)
                                __attribute__((always_inline)) { return find(sym[i], sym[i + 1]); };
  if (merges.ranked()) {
    merge_small_from(find, symbols, initial_pair, RankTable{merges.rank_tokens().data()});
  } else {
    merge_small_from(find, symbols, initial_pair, PriorityIsToken{});
  }
}

void merge_large(const MergeMap& merges, std::vector<TokenId>& symbols, MergeWorkspace& ws) {
  const TokenId* sym = symbols.data();
  const auto find = [&](TokenId left, TokenId right)
                        __attribute__((always_inline)) { return merges.find(left, right); };
  const auto initial_pair = [&](size_t i)
                                __attribute__((always_inline)) { return find(sym[i], sym[i + 1]); };
  if (merges.ranked()) {
    merge_large_from(find, symbols, ws, initial_pair, RankTable{merges.rank_tokens().data()});
  } else {
    merge_large_from(find, symbols, ws, initial_pair, PriorityIsToken{});
  }
}

} // namespace detail

void MergeMap::insert(TokenId left, TokenId right, TokenId merged) { put(left, right, merged); }

MergeMap MergeMap::in_priority_order(std::span<const MergeRule> rules) {
  MergeMap map;
  map.reserve(rules.size());
  bool rising = true;
  for (size_t k = 1; k < rules.size() && rising; ++k)
    rising = rules[k - 1].merged < rules[k].merged;
  for (size_t k = 0; k < rules.size(); ++k) {
    const MergeRule& rule = rules[k];
    map.put(rule.left, rule.right, rising ? rule.merged : TokenId(k));
  }
  if (!rising) {
    map.rank_tokens_.reserve(rules.size());
    for (const MergeRule& rule : rules) map.rank_tokens_.push_back(rule.merged);
  }
  return map;
}

std::vector<MergeRule> MergeMap::rules() const {
  std::vector<std::pair<TokenId, MergeRule>> ranked;
  ranked.reserve(size());
  for_each_entry([&](TokenId left, TokenId right, TokenId priority) {
    ranked.push_back({priority, {left, right, merged(priority)}});
  });
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first, a.second.left, a.second.right) <
           std::tie(b.first, b.second.left, b.second.right);
  });
  std::vector<MergeRule> out;
  out.reserve(ranked.size());
  for (const auto& entry : ranked) out.push_back(entry.second);
  return out;
}

void MergeMap::put(TokenId left, TokenId right, TokenId priority) {
  if (left == kNoToken && right == kNoToken) return;
  if (!wide_ && (left >= kPackedLimit || right >= kPackedLimit || priority >= kPackedLimit))
    go_wide();
  if (wide_) {
    wide_table_.insert_or_assign(pair_key(left, right), priority);
    return;
  }
  if ((size_ + 1) * 2 > packed_.size()) rehash_packed(packed_.empty() ? 16 : packed_.size() * 2);
  const uint64_t key = packed_key(left, right);
  for (size_t i = home(left, right);; i = (i + 1) & mask_) {
    uint64_t& slot = packed_[i];
    if (slot == kEmptySlot || slot >> kMergedBits == key) {
      size_ += slot == kEmptySlot;
      slot = key << kMergedBits | priority;
      return;
    }
  }
}

void MergeMap::reserve(size_t n) {
  if (wide_) {
    wide_table_.reserve(n);
    return;
  }
  // Capacity stays a power of two for masking and at least twice n: for 100 entries it goes 16,
  // 32, 64, 128, 256. A table that is already large enough is left alone.
  size_t want = 16;
  while (want < n * 2) want *= 2;
  if (want > packed_.size()) rehash_packed(want);
}

// `capacity` must be a power of two and larger than the number of entries, or the probe below
// would not end.
void MergeMap::rehash_packed(size_t capacity) {
  std::vector<uint64_t> old = std::move(packed_);
  packed_.assign(capacity, kEmptySlot);
  // Must be set before the loop, because home() uses it to place the entries.
  mask_ = capacity - 1;
  for (const uint64_t slot : old) {
    if (slot == kEmptySlot) continue;
    const uint64_t key = slot >> kMergedBits;
    // The stored keys are distinct, so the first free slot is right and no key comparison is
    // needed.
    size_t i = home(TokenId(key >> kIdBits), TokenId(key & kIdMask));
    while (packed_[i] != kEmptySlot) i = (i + 1) & mask_;
    packed_[i] = slot;
  }
}

void MergeMap::go_wide() {
  wide_table_.reserve(size_);
  for_each_entry([&](TokenId left, TokenId right, TokenId priority) {
    wide_table_.insert_or_assign(pair_key(left, right), priority);
  });
  wide_ = true;
  packed_ = {};
  mask_ = 0;
  size_ = 0;
}

void bpe_merge(const MergeMap& merges, std::vector<TokenId>& symbols, MergeWorkspace& workspace) {
  const size_t n = symbols.size();
  // Shorter input has no pair, and the routines below rely on at least two symbols.
  if (n < 2 || merges.empty()) return;
  if (n <= kSmallLimit) {
    detail::merge_small(merges, symbols);
  } else {
    detail::merge_large(merges, symbols, workspace);
  }
}

namespace {
// About 8 bits per merge, in a power of two of words.
size_t filter_words(size_t merges) {
  // Doubling from 64 keeps a power of two, so a hash can be masked into a word index. For 50000
  // merges it stops at 8192 words, the first size with words * 8 >= 50000.
  size_t words = 64;
  while (words * 8 < merges) words *= 2;
  return words;
}
} // namespace

MergeIndex::MergeIndex(const MergeMap& merges, const std::optional<ByteRemapping>& remapping,
                       const Vocab& vocab)
    : byte_pairs_(size_t(1) << 16, kNoToken), filter_(filter_words(merges.size()), 0),
      filter_mask_(filter_.size() - 1) {
  auto symbol = [&](unsigned b) { return remapping ? (*remapping)[b] : TokenId(b); };
  if (!merges.empty()) {
    for (unsigned left = 0; left < 256; ++left) {
      for (unsigned right = 0; right < 256; ++right)
        byte_pairs_[left << 8 | right] = merges.find(symbol(left), symbol(right));
    }
  }
  auto bytes = [&](TokenId id) {
    return id < vocab.size() ? vocab[id].view() : std::string_view();
  };
  // The rule holds when a symbol's bytes are the text it stands for: every
  // merged token spells its two parts, every byte's symbol spells that byte.
  // A byte standing for another token (a byte the vocabulary lacks) may join
  // anything, and the bytes around it say nothing; a merge that does not
  // spell its parts turns splitting off.
  windows_.assign(size_t(1) << (kWindowBits - 6), 0);
  merges.for_each([&](TokenId left, TokenId right, TokenId merged) {
    const uint64_t h = pair_hash(left, right);
    filter_[h & filter_mask_] |= filter_bits(h);
    const std::string_view l = bytes(left), r = bytes(right), m = bytes(merged);
    if (l.empty() || r.empty() || m.size() != l.size() + r.size() || !m.starts_with(l) ||
        !m.ends_with(r)) {
      spelled_ = false;
      return;
    }
    const auto x2 = uint8_t(l.back()), y1 = uint8_t(r.front());
    const auto x1 = l.size() > 1 ? uint8_t(l[l.size() - 2]) : uint8_t(0);
    const auto y2 = r.size() > 1 ? uint8_t(r[1]) : uint8_t(0);
    junctions_.set(pair_bit(x2, y1));
    if (l.size() == 1 && r.size() == 1) {
      single_junctions_.set(pair_bit(x2, y1));
      return;
    }
    const WindowKind kind = r.size() == 1 ? kLongLeft : l.size() == 1 ? kLongRight : kLongBoth;
    const uint64_t bit = window_bit(kind, x1, x2, y1, y2);
    windows_[bit >> 6] |= uint64_t(1) << (bit & 63);
  });
  if (!spelled_) {
    junctions_.set();
    windows_.clear();
    return;
  }
  for (unsigned b = 0; b < 256; ++b) {
    const std::string_view own = bytes(symbol(b));
    if (own.size() == 1 && uint8_t(own[0]) == b) continue;
    windows_.clear();
    for (unsigned other = 0; other < 256; ++other) {
      junctions_.set(pair_bit(uint8_t(b), uint8_t(other)));
      junctions_.set(pair_bit(uint8_t(other), uint8_t(b)));
    }
  }
}

// Tries each kind for which the pretoken has enough bytes on both sides. In "the" at 2, two bytes
// lie to the left and one to the right, so only kLongLeft is tested, with t, h, e.
bool MergeIndex::joins_around(const uint8_t* p, size_t m, size_t at) const {
  const uint8_t x2 = p[at - 1], y1 = p[at];
  const bool two_left = at >= 2, two_right = at + 2 <= m;
  const uint8_t x1 = two_left ? p[at - 2] : 0, y2 = two_right ? p[at + 1] : 0;
  // The far right byte is passed as 0 even when the text has one, because the constructor stored 0
  // for a one-byte right token.
  if (two_left && has_window(kLongLeft, x1, x2, y1, 0)) return true;
  if (two_right && has_window(kLongRight, 0, x2, y1, y2)) return true;
  return two_left && two_right && has_window(kLongBoth, x1, x2, y1, y2);
}

namespace {

// The merge loop of bpe_merge_bytes over its initial symbols. The loops are
// inlined whole (each form of them once): left to itself, the compiler stops
// inlining the table probes once there are two forms.
template <class Token>
[[gnu::always_inline]] inline void
merge_initial_symbols(const MergeMap& merges, const MergeIndex& index, const uint8_t* bytes,
                      size_t m, std::vector<TokenId>& symbols, MergeWorkspace& workspace,
                      const Token& token) {
  const auto initial_pair = [&](size_t i) __attribute__((always_inline)) {
    return index.byte_pair(bytes[i], bytes[i + 1]);
  };
  const auto find = [&](TokenId left, TokenId right) __attribute__((always_inline)) {
    return find_merge(merges, index, left, right);
  };
  if (m <= kSmallLimit) {
    detail::merge_small_from(find, symbols, initial_pair, token);
  } else {
    detail::merge_large_from(find, symbols, workspace, initial_pair, token);
  }
}

// The same loop for a table of ranked priorities, out of line: the loop of
// the other form is then compiled as it was before there were two.
[[gnu::noinline]] void merge_ranked_initial_symbols(const MergeMap& merges, const MergeIndex& index,
                                                    const uint8_t* bytes, size_t m,
                                                    std::vector<TokenId>& symbols,
                                                    MergeWorkspace& workspace) {
  merge_initial_symbols(merges, index, bytes, m, symbols, workspace,
                        RankTable{merges.rank_tokens().data()});
}

} // namespace

void bpe_merge_bytes(const MergeMap& merges, const MergeIndex& index,
                     const std::optional<ByteRemapping>& remapping, const uint8_t* bytes, size_t m,
                     std::vector<TokenId>& symbols, MergeWorkspace& workspace) {
  symbols.resize(m);
  if (remapping) {
    const ByteRemapping& remap = *remapping;
    for (size_t i = 0; i < m; ++i) symbols[i] = remap[bytes[i]];
  } else {
    for (size_t i = 0; i < m; ++i) symbols[i] = bytes[i];
  }
  if (m < 2 || merges.empty()) return;
  if (merges.ranked()) {
    merge_ranked_initial_symbols(merges, index, bytes, m, symbols, workspace);
  } else {
    merge_initial_symbols(merges, index, bytes, m, symbols, workspace, PriorityIsToken{});
  }
}

TokenIds build_token_ids(const Vocab& vocab) {
  TokenIds ids;
  ids.reserve(vocab.size());
  for (size_t id = 0; id < vocab.size(); ++id) {
    // Holes are skipped, so the empty string never maps to an id.
    if (vocab[id].empty()) continue;
    ids.insert_or_assign(std::string(vocab[id].view()), TokenId(id));
  }
  return ids;
}

std::optional<std::string_view> token_bytes(const Vocab& vocab, TokenId id) {
  if (id >= vocab.size() || vocab[id].empty()) return std::nullopt;
  // The view points into the vocabulary's shared bytes and is valid only while something still
  // holds them.
  return vocab[id].view();
}

std::optional<TokenId> find_token(const TokenIds& token_ids, std::span<const NamedToken> added,
                                  std::string_view bytes) {
  if (const auto it = token_ids.find(bytes); it != token_ids.end()) return it->second;
  for (const auto& [content, id] : added)
    if (content == bytes) return id;
  return std::nullopt;
}

TokenIdSet::TokenIdSet(std::span<const NamedToken> tokens) {
  for (const auto& [content, id] : tokens) {
    // Widened before adding 1, so that the largest 32-bit id does not wrap to size 0.
    if (id >= bits_.size()) bits_.resize(size_t(id) + 1);
    bits_[id] = true;
  }
}

std::vector<TokenId> TokenIdSet::without(std::span<const TokenId> ids) const {
  std::vector<TokenId> kept;
  kept.reserve(ids.size());
  for (const TokenId id : ids)
    if (!contains(id)) kept.push_back(id);
  return kept;
}

Result<void> check_token_ids(std::span<const TokenId> ids, const Vocab& vocab) {
  for (const TokenId id : ids) {
    if (id >= vocab.size()) {
      return fail("token id " + std::to_string(id) + " is out of range (vocab_size is " +
                      std::to_string(vocab.size()) + ")",
                  ErrorKind::Value);
    }
    // An id in a gap of the vocabulary names no token either: decoding it
    // to nothing would hide the caller's fault.
    if (vocab[id].empty()) {
      return fail("token id " + std::to_string(id) + " names no token (a gap in the vocabulary)",
                  ErrorKind::Value);
    }
  }
  return {};
}

Result<std::optional<ByteRemapping>> build_byte_remapping(const Vocab& vocab) {
  ByteRemapping table;
  table.fill(kNoToken);
  for (size_t id = 0; id < vocab.size(); ++id) {
    if (vocab[id].size() != 1) continue;
    const auto b = static_cast<unsigned char>(vocab[id].view()[0]);
    if (table[b] == kNoToken) table[b] = TokenId(id);
  }
  return byte_remapping_of(table);
}

Result<std::optional<ByteRemapping>> byte_remapping_of(ByteRemapping table) {
  for (unsigned b = 0; b < 256; ++b) {
    if (table[b] == kNoToken && !tolerated_missing_byte(b)) {
      return fail("Byte remapping failed: no single-byte vocab entry for byte " +
                  hex_byte(static_cast<unsigned char>(b)));
    }
  }
  bool identity = true;
  for (unsigned b = 0; b < 256; ++b) {
    if (table[b] == kNoToken) table[b] = 0;
    identity = identity && table[b] == b;
  }
  if (identity) return std::optional<ByteRemapping>();
  return std::optional<ByteRemapping>(table);
}

Result<RankModel> merges_from_ranks(const Vocab& vocab) {
  RankModel model;
  model.token_ids = build_token_ids(vocab);
  // At most one merge is added per token, so the table does not have to grow during the loop.
  model.merges.reserve(vocab.size());
  // Initial symbol of each byte, through the reverse map of one-byte strings.
  std::array<TokenId, 256> single;
  for (unsigned b = 0; b < 256; ++b) {
    const char c = char(b);
    auto it = model.token_ids.find(std::string_view(&c, 1));
    single[b] = it == model.token_ids.end() ? kNoToken : it->second;
  }
  std::vector<TokenId> symbols;
  MergeWorkspace workspace;
  // Ascending order matters: when token g is reduced, the table holds only merges of lower ranks.
  for (size_t g = 0; g < vocab.size(); ++g) {
    const std::string_view token = vocab[g].view();
    if (token.size() < 2) continue;
    symbols.clear();
    for (const char c : token) {
      const TokenId s = single[static_cast<unsigned char>(c)];
      if (s == kNoToken) {
        return fail("Token " + quoted(token) + " of rank " + std::to_string(g) + " contains byte " +
                    hex_byte(static_cast<unsigned char>(c)) + ", which has no single-byte token");
      }
      symbols.push_back(s);
    }
    // Example: a=0, b=1, c=2, ab=3, abc=4. Token 3 starts as [0, 1], nothing merges, and (0, 1) ->
    // 3 is stored. Token 4 starts as [0, 1, 2], reduces to [3, 2], and (3, 2) -> 4 is stored.
    bpe_merge(model.merges, symbols, workspace);
    // A repeated token fails here as well: its first copy already added the merge, so the second
    // reduces to one symbol.
    if (symbols.size() != 2) {
      return fail("Token " + quoted(token) + " of rank " + std::to_string(g) + " reduces to " +
                  std::to_string(symbols.size()) +
                  " symbol(s) under the merges of lower ranks instead of 2");
    }
    model.merges.insert(symbols[0], symbols[1], TokenId(g));
  }
  auto remapping = build_byte_remapping(vocab);
  if (!remapping) return fail(std::move(remapping.error()));
  model.byte_remapping = *remapping;
  return model;
}

Result<void> check_document_size(size_t bytes) {
  // The limit itself is allowed: the last position is then 0xFFFFFFFE, one below the end marker of
  // the 32-bit links.
  if (uint64_t(bytes) <= kMaxDocumentBytes) return {};
  return fail("a document of " + std::to_string(bytes) + " bytes is longer than the limit of " +
                  std::to_string(kMaxDocumentBytes) + " bytes",
              ErrorKind::Value);
}

} // namespace tessark::bpe
