// The BPE model every tokenizer shares: token ids, the vocabulary of shared
// immutable byte strings, the reverse map, both merge-table forms, the byte
// remapping, and the merge routines that turn the initial symbols of one
// pretoken into token ids. Nothing here knows about text or Python.
#pragma once

#include "bpe/token_id.hpp"
#include "util/error.hpp"
#include "util/hash.hpp"
#include "util/open_table.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessark::bpe {

// Never names a token; "no merge" in the merge routines.
inline constexpr TokenId kNoToken = 0xFFFFFFFFu;

// The largest token id a model may have: both engines keep a dense
// vocabulary of (largest id + 1) entries, so one stray id near 2^32 would
// otherwise ask for tens of gigabytes. Readers and special-token arguments
// refuse larger ids.
inline constexpr TokenId kMaxTokenId = (1u << 24) - 1;

// The longest document an engine encodes: the merge routines link the
// symbols of a pretoken by 32-bit positions, and a pretoken can be as long
// as its document. Longer documents are refused before any work.
inline constexpr uint64_t kMaxDocumentBytes = 0xFFFFFFFFu;

// ValueError "a document of N bytes is longer than the limit of 4294967295
// bytes" for a document past kMaxDocumentBytes.
Result<void> check_document_size(size_t bytes);

// A shared, immutable, reference-counted byte string. Copies share the bytes;
// the default value is the empty string (a vocabulary hole).
class SharedBytes {
public:
  SharedBytes() = default;
  explicit SharedBytes(std::string bytes)
      : p_(bytes.empty() ? nullptr : std::make_shared<const std::string>(std::move(bytes))) {}
  explicit SharedBytes(std::string_view bytes) : SharedBytes(std::string(bytes)) {}
  explicit SharedBytes(const char* bytes) : SharedBytes(std::string_view(bytes)) {}

  std::string_view view() const { return p_ ? std::string_view(*p_) : std::string_view(); }
  size_t size() const { return p_ ? p_->size() : 0; }
  bool empty() const { return !p_; }
  // Whether two values share one allocation (both empty counts as shared).
  bool shares_with(const SharedBytes& other) const { return p_ == other.p_; }

private:
  std::shared_ptr<const std::string> p_;
};

// Token id -> bytes. Entries may be empty.
using Vocab = std::vector<SharedBytes>;

// Bytes -> token id, the reverse of the vocabulary (the highest id wins when
// several ids carry the same bytes).
using TokenIds = boost::unordered_flat_map<std::string, TokenId, BytesHash, BytesEqual>;

// Key of a merge pair: left id in the high half, right id in the low half.
inline uint64_t pair_key(TokenId left, TokenId right) { return uint64_t(left) << 32 | right; }
// The hash of a merge pair, for the merge table and the filter in front of it
// (a lookup works it out once for both).
inline uint64_t pair_hash(TokenId left, TokenId right) { return hash_pair(left, right); }

struct MergePairPolicy {
  static uint64_t hash(uint64_t key) { return pair_hash(TokenId(key >> 32), TokenId(key)); }
  static uint64_t empty_key() { return ~uint64_t(0); }
  static bool is_empty(uint64_t key) { return key == ~uint64_t(0); }
};
struct RankedPairPolicy {
  static uint64_t hash(uint64_t key) { return hash_u64(key); }
  static uint64_t empty_key() { return ~uint64_t(0); }
  static bool is_empty(uint64_t key) { return key == ~uint64_t(0); }
};

// One merge: the pair and the token it makes.
struct MergeRule {
  TokenId left = 0, right = 0, merged = 0;
  bool operator==(const MergeRule&) const = default;
};

// (left, right) -> the merge's priority (lower merges first); the token a
// merge makes is merged(priority). The pair (0xFFFFFFFF, 0xFFFFFFFF) is the
// table's empty marker: it is never stored, and symbols passed to lookups are
// token ids.
//
// Two forms. When the tokens the merges make have ids that rise with the
// merges' priority (tiktoken ranks, GPT-2's and most trained vocabularies),
// the priority is the merged id itself and merged() is the identity: the
// merge routines read nothing else. Otherwise (RoBERTa's vocabulary is
// ordered by frequency, llama3's lists several merges per token) the
// priority is the merge's position in the list, and merged() reads the token
// from a table of one id per merge.
//
// While every id (and priority) is below 2^21 - 1 (every public vocabulary)
// an entry is one 64-bit word, (left << 21 | right) << 22 | priority, in a
// table of half the memory of key-value slots: a new pretoken's merge probes
// it at random, and r50k's table (1 MiB) then stays in the core's cache
// beside the pretoken caches. A larger id moves the entries to key-value
// slots for good.
class MergeMap {
public:
  // The priority of (left, right)'s merge, or kNoToken. Both lookups are
  // always inlined: the merge loops call them for nearly every pair, and
  // with a loop for each form in one file the compiler stops inlining them
  // otherwise.
  [[gnu::always_inline]] TokenId find(TokenId left, TokenId right) const {
    return find_hashed(left, right, pair_hash(left, right));
  }
  // find() with the pair's hash (pair_hash) already worked out.
  [[gnu::always_inline]] TokenId find_hashed(TokenId left, TokenId right, uint64_t hash) const {
    if (wide_) return wide_table_.get_or(pair_key(left, right), kNoToken);
    if (std::max(left, right) >= kPackedLimit || size_ == 0) return kNoToken;
    const uint64_t key = packed_key(left, right);
    for (size_t i = size_t(hash) & mask_;; i = (i + 1) & mask_) {
      const uint64_t slot = packed_[i];
      const bool hit = slot >> kMergedBits == key;
      if (hit | (slot == kEmptySlot)) return hit ? TokenId(slot & kMergedMask) : kNoToken;
    }
  }
  // The token the merge of `priority` makes.
  TokenId merged(TokenId priority) const {
    return rank_tokens_.empty() ? priority : rank_tokens_[priority];
  }
  // The table of rules given in priority order (the first merges first): a
  // pair's priority is its merged id when those rise along the list, else
  // its position. The pairs must be distinct.
  static MergeMap in_priority_order(std::span<const MergeRule> rules);
  // Adds a merge whose priority is its merged id (the first form only).
  void insert(TokenId left, TokenId right, TokenId merged);
  size_t size() const { return wide_ ? wide_table_.size() : size_; }
  bool empty() const { return size() == 0; }
  // Whether priorities are positions (the second form).
  bool ranked() const { return !rank_tokens_.empty(); }
  const std::vector<TokenId>& rank_tokens() const { return rank_tokens_; }
  void reserve(size_t n);
  // f(left, right, merged) for every entry, in no particular order.
  template <class F> void for_each(F&& f) const {
    for_each_entry(
        [&](TokenId left, TokenId right, TokenId priority) { f(left, right, merged(priority)); });
  }
  // f(left, right, priority) for every entry, in no particular order.
  template <class F> void for_each_priority(F&& f) const { for_each_entry(f); }
  // Every merge, in priority order.
  std::vector<MergeRule> rules() const;

private:
  static constexpr unsigned kIdBits = 21;
  static constexpr unsigned kMergedBits = 22;
  static constexpr uint64_t kIdMask = (uint64_t(1) << kIdBits) - 1;
  static constexpr uint64_t kMergedMask = (uint64_t(1) << kMergedBits) - 1;
  // Ids a packed entry holds: below the all-ones id, so that no entry is
  // the empty word.
  static constexpr TokenId kPackedLimit = TokenId(kIdMask);
  static constexpr uint64_t kEmptySlot = ~uint64_t(0);

  static uint64_t packed_key(TokenId left, TokenId right) {
    return uint64_t(left) << kIdBits | right;
  }
  // f(left, right, priority) for every entry, in no particular order.
  template <class F> void for_each_entry(F&& f) const {
    if (wide_) {
      wide_table_.for_each(
          [&](uint64_t key, TokenId priority) { f(TokenId(key >> 32), TokenId(key), priority); });
      return;
    }
    if (size_ == 0) return;
    for (const uint64_t slot : packed_) {
      if (slot == kEmptySlot) continue;
      const uint64_t key = slot >> kMergedBits;
      f(TokenId(key >> kIdBits), TokenId(key & kIdMask), TokenId(slot & kMergedMask));
    }
  }
  // Stores (left, right) -> priority.
  void put(TokenId left, TokenId right, TokenId priority);
  // The first slot of a pair in the packed table.
  size_t home(TokenId left, TokenId right) const { return size_t(pair_hash(left, right)) & mask_; }
  void rehash_packed(size_t capacity);
  void go_wide();

  bool wide_ = false;
  std::vector<uint64_t> packed_;
  size_t mask_ = 0;
  size_t size_ = 0;
  OpenTable<uint64_t, TokenId, MergePairPolicy> wide_table_;
  // Priority -> merged id in the second form; empty in the first.
  std::vector<TokenId> rank_tokens_;
};

struct RankedMerge {
  TokenId merged = 0;
  uint32_t rank = 0;
};

// (left, right) -> (merged id, rank); the rank is the priority.
class RankedMergeMap {
public:
  const RankedMerge* find(TokenId left, TokenId right) const {
    return table_.find(pair_key(left, right));
  }
  void insert(TokenId left, TokenId right, RankedMerge merge) {
    if (left == kNoToken && right == kNoToken) return; // the empty marker
    table_.insert_or_assign(pair_key(left, right), merge);
  }
  size_t size() const { return table_.size(); }
  bool empty() const { return table_.empty(); }
  void reserve(size_t n) { table_.reserve(n); }
  template <class F> void for_each(F&& f) const {
    table_.for_each([&](uint64_t key, const RankedMerge& merge) {
      f(TokenId(key >> 32), TokenId(key), merge);
    });
  }

private:
  OpenTable<uint64_t, RankedMerge, RankedPairPolicy> table_;
};

// Byte value -> id of its single-byte token; absent when that is the identity.
using ByteRemapping = std::array<TokenId, 256>;

// Scratch arrays lent to the merge routines (`bpe_merge` for pretokens of 33
// symbols or more, BacktrackMerge); only their capacity carries over between
// calls.
struct MergeWorkspace {
  std::vector<uint32_t> next;
  std::vector<uint32_t> prev;
  std::vector<uint64_t> heap;
  std::vector<uint32_t> rank;      // current priority of each position's pair
  std::vector<uint64_t> dead_ends; // BacktrackMerge: points where no token fits
};

// The reverse map of a vocabulary: every non-empty entry in ascending id
// order, later ids overwriting earlier ones.
TokenIds build_token_ids(const Vocab& vocab);

// The bytes of token `id`; nullopt past the vocabulary and for a hole.
std::optional<std::string_view> token_bytes(const Vocab& vocab, TokenId id);

// A token of a model, its bytes and its id (added tokens).
using NamedToken = std::pair<std::string_view, TokenId>;

// The id of the token spelled `bytes`: the reverse map's entry, else the
// first of `added` with those bytes; nullopt when no token has them.
std::optional<TokenId> find_token(const TokenIds& token_ids, std::span<const NamedToken> added,
                                  std::string_view bytes);

// A set of token ids: one bit per id up to the largest member.
class TokenIdSet {
public:
  TokenIdSet() = default;
  explicit TokenIdSet(std::span<const NamedToken> tokens);
  bool contains(TokenId id) const { return id < bits_.size() && bits_[id]; }
  bool empty() const { return bits_.empty(); }
  // The ids of `ids` that are not in the set, in order.
  std::vector<TokenId> without(std::span<const TokenId> ids) const;

private:
  std::vector<bool> bits_;
};

// ValueError for the first id that names no token of `vocab`, if any
// (decoding refuses such ids): "token id N is out of range (vocab_size is
// M)" at or past its end, "token id N names no token (a gap in the
// vocabulary)" for an empty entry.
Result<void> check_token_ids(std::span<const TokenId> ids, const Vocab& vocab);

// The 256-entry remapping, nullopt when it is the identity, or the error
// "Byte remapping failed: no single-byte vocab entry for byte 0x..".
Result<std::optional<ByteRemapping>> build_byte_remapping(const Vocab& vocab);
// The same from the token of each byte (kNoToken for none): a byte that UTF-8
// text never holds (0xC0, 0xC1, 0xF5..0xFF) may lack one, and becomes token 0.
Result<std::optional<ByteRemapping>> byte_remapping_of(ByteRemapping table);

// Merges `symbols` in place: repeatedly the adjacent pair whose merge has the
// lowest priority, the leftmost among equals, until no adjacent pair has a
// merge.
void bpe_merge(const MergeMap& merges, std::vector<TokenId>& symbols, MergeWorkspace& workspace);

// Small arrays beside a merge table that answer most lookups of a new
// pretoken's merge from the core's cache; the merge table of a large
// vocabulary (several MiB) is not there, and its probes were most of the
// cost of merging long pieces of non-Latin text.
//  - the byte pair array: the merge priority (or kNoToken) of every pair of
//    single-byte symbols, indexed by the two bytes (256 KiB): the first
//    round of lookups, one per byte;
//  - a Bloom filter of the pairs that merge, one 64-bit word per pair with
//    two bits set, about 8 bits per merge: most later lookups find no merge,
//    and the filter answers most of those without probing the table;
//  - the junctions: where some merge joins two tokens, as the pair of
//    adjacent bytes there (last byte of the left token, first byte of the
//    right: a table of 8 KiB), and as the up to four bytes around it that
//    the two tokens spell (two of each when they have two: sets by kind).
// Where no merge joins at a point of a pretoken, no merge ever joins the
// symbols on either side of it (the first symbol to span the point would
// have been made by a merge joining exactly there), so the parts on either
// side merge to the same ids on their own. Long pieces of non-Latin text
// fall apart into short, often repeated parts this way. The pair table
// answers most points of Latin text; the bytes around a point tell apart
// the points inside non-Latin text that a large vocabulary's pairs cover.
class MergeIndex {
public:
  // Bytes become symbols through `remapping` (identity when unset); `vocab`
  // gives the bytes of the merges' tokens.
  MergeIndex(const MergeMap& merges, const std::optional<ByteRemapping>& remapping,
             const Vocab& vocab);
  TokenId byte_pair(uint8_t left, uint8_t right) const {
    return byte_pairs_[size_t(left) << 8 | right];
  }
  // False only when (left, right) has no merge.
  bool may_merge(TokenId left, TokenId right) const {
    return may_merge_hashed(pair_hash(left, right));
  }
  // may_merge() of the pair of hash pair_hash(left, right).
  bool may_merge_hashed(uint64_t hash) const {
    const uint64_t bits = filter_bits(hash);
    return (filter_[hash & filter_mask_] & bits) == bits;
  }
  // Whether every merge's token spells its two parts.
  bool merges_spelled() const { return spelled_; }
  // False only when no merge can join two tokens between bytes at - 1 and
  // `at` of the pretoken p[0, m) (0 < at < m): it splits there without
  // changing its ids.
  bool may_join(const uint8_t* p, size_t m, size_t at) const {
    const size_t bit = pair_bit(p[at - 1], p[at]);
    if (!junctions_[bit]) return false;
    return windows_.empty() || single_junctions_[bit] || joins_around(p, m, at);
  }

private:
  static uint64_t filter_bits(uint64_t h) {
    return uint64_t(1) << (h >> 52 & 63) | uint64_t(1) << (h >> 58);
  }

  // The bytes around a point whose pair is a junction of longer tokens:
  // whether some merge's tokens spell them.
  bool joins_around(const uint8_t* p, size_t m, size_t at) const;

  std::vector<TokenId> byte_pairs_;
  std::vector<uint64_t> filter_;
  size_t filter_mask_;
  static size_t pair_bit(uint8_t left, uint8_t right) { return size_t(left) << 8 | right; }
  std::bitset<size_t(1) << 16> junctions_;
  // Junctions by the lengths of the joined tokens (1 or 2+ bytes each):
  // the pairs of one-byte tokens, and in one hashed bit table (512 KiB; a
  // collision only keeps a point joined) the bytes around the junction the
  // others spell (x1 x2 | y1 y2, a byte the tokens lack as 0), tagged with
  // their kind.
  enum WindowKind : uint64_t { kLongLeft = 1, kLongRight = 2, kLongBoth = 3 };
  static uint64_t window_bit(WindowKind kind, uint8_t x1, uint8_t x2, uint8_t y1, uint8_t y2) {
    const uint64_t around = x1 | uint64_t(x2) << 8 | uint64_t(y1) << 16 | uint64_t(y2) << 24;
    return hash_u64(uint64_t(kind) << 32 | around) >> (64 - kWindowBits);
  }
  bool has_window(WindowKind kind, uint8_t x1, uint8_t x2, uint8_t y1, uint8_t y2) const {
    const uint64_t bit = window_bit(kind, x1, x2, y1, y2);
    return windows_[bit >> 6] >> (bit & 63) & 1;
  }
  static constexpr unsigned kWindowBits = 22;
  std::bitset<size_t(1) << 16> single_junctions_;
  std::vector<uint64_t> windows_; // empty when the bytes around say nothing
  bool spelled_ = true;
};

// bpe_merge of the single-byte symbols of bytes[0, m) (through `remapping`
// when set), with `index` (made from the same merges and remapping) in front
// of the merge table. `symbols` receives the result.
void bpe_merge_bytes(const MergeMap& merges, const MergeIndex& index,
                     const std::optional<ByteRemapping>& remapping, const uint8_t* bytes, size_t m,
                     std::vector<TokenId>& symbols, MergeWorkspace& workspace);

// The priority of (left, right)'s merge, or kNoToken, with `index`'s filter
// in front of the merge table.
[[gnu::always_inline]] inline TokenId find_merge(const MergeMap& merges, const MergeIndex& index,
                                                 TokenId left, TokenId right) {
  const uint64_t hash = pair_hash(left, right);
  return index.may_merge_hashed(hash) ? merges.find_hashed(left, right, hash) : kNoToken;
}

// The longest input of merge_tiny.
inline constexpr size_t kTinyMergeMax = 3;

// bpe_merge_bytes of one to three bytes, worked out from the byte pair array
// without the general loop's setup: the ids go to ids[0, count), and the count
// is returned. The parts of split non-Latin pieces are mostly this short, and
// merging them this way costs less than looking them up in a cache.
inline size_t merge_tiny(const MergeMap& merges, const MergeIndex& index,
                         const std::optional<ByteRemapping>& remapping, const uint8_t* bytes,
                         size_t m, TokenId ids[kTinyMergeMax]) {
  const auto symbol = [&](uint8_t b) { return remapping ? (*remapping)[b] : TokenId(b); };
  if (m == 1) {
    ids[0] = symbol(bytes[0]);
    return 1;
  }
  const TokenId first = index.byte_pair(bytes[0], bytes[1]);
  if (m == 2) {
    if (first != kNoToken) {
      ids[0] = merges.merged(first);
      return 1;
    }
    ids[0] = symbol(bytes[0]);
    ids[1] = symbol(bytes[1]);
    return 2;
  }
  // Three bytes: the pair of lower priority merges first (the left one among
  // equals), then what it made with the remaining byte.
  const TokenId second = index.byte_pair(bytes[1], bytes[2]);
  if (first == kNoToken && second == kNoToken) {
    for (size_t i = 0; i < 3; ++i) ids[i] = symbol(bytes[i]);
    return 3;
  }
  const bool left_first = first <= second;
  const TokenId left = left_first ? merges.merged(first) : symbol(bytes[0]);
  const TokenId right = left_first ? symbol(bytes[2]) : merges.merged(second);
  const TokenId whole = find_merge(merges, index, left, right);
  if (whole != kNoToken) {
    ids[0] = merges.merged(whole);
    return 1;
  }
  ids[0] = left;
  ids[1] = right;
  return 2;
}

struct RankModel {
  MergeMap merges;
  TokenIds token_ids;
  std::optional<ByteRemapping> byte_remapping;
};

// Merge table, reverse map and remapping of a vocabulary whose ids are ranks:
// each token of two or more bytes must reduce, under the merges of lower
// ranks, to exactly two symbols, which become its merge pair.
Result<RankModel> merges_from_ranks(const Vocab& vocab);

// The two paths of the merge routines, exposed so tests can run the same
// input through both. `merge_small` needs 2 <= n <= 32; `merge_large` takes
// any n >= 2.
namespace detail {
void merge_small(const MergeMap& merges, std::vector<TokenId>& symbols);
void merge_large(const MergeMap& merges, std::vector<TokenId>& symbols, MergeWorkspace& workspace);
} // namespace detail

} // namespace tessark::bpe
