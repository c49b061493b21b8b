// A second way to merge the bytes of a new pretoken, with the same ids as
// bpe_merge_bytes: walk the bytes left to right, take the longest token that
// starts at each point, and keep it when the merge rule would leave it beside
// the token before it; otherwise try the next shorter token there, and step
// back over the token before when none fits.
//
// Why it is faster on all but short pretokens: merging symbol by symbol looks
// up every pair the symbols form, each lookup waiting for the merge before it
// (a dozen dependent probes of a table of megabytes for an English word of
// ten bytes, and a heap past 32 symbols). The walk reads a trie whose probes
// from one starting point do not depend on each other (the slot of a prefix
// comes from a hash of its bytes), then one test per pair of adjacent tokens,
// which descends both tokens' merge trees along the point where they meet
// and asks whether any merge across it comes first; the filter in front of
// the merge table answers most of its lookups. No heap, no links between
// symbols, and no quadratic worst case: a point where no token fits is marked
// and never tried again, and a step budget hands pathological inputs back.
//
// The rule it relies on: the ids merging gives are the only tiling of the
// bytes by tokens in which every token is one its own bytes merge to and
// every two adjacent tokens stay apart when their bytes are merged together.
// That holds when every merge spells its two parts, no two merges share a
// priority, and each merge that makes a token from its own bytes comes after
// the merges that made its parts. `build` declines models that break one of
// the first two; pretokens holding the bytes of a token that breaks the third
// (llama3 has 160 of them) are handed back to the caller.
#pragma once

#include "bpe/model.hpp"

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessark::bpe {

class BacktrackMerge {
public:
  // The tables for `merges` over `vocab` (bytes become symbols through
  // `remapping`, identity when unset; `index` made from both), or nullptr
  // when the merges break a rule the walk relies on or have nothing to merge.
  static std::unique_ptr<BacktrackMerge> build(const MergeMap& merges, const MergeIndex& index,
                                               const std::optional<ByteRemapping>& remapping,
                                               const Vocab& vocab);

  // bpe_merge_bytes of bytes[0, m) into `symbols`, with the merges and index
  // the tables were built from; false (symbols left undefined) when the walk
  // gives up: a byte whose symbol spells another byte, the bytes of a token
  // made before its parts, or more steps than its budget.
  bool merge(const MergeMap& merges, const MergeIndex& index, const uint8_t* bytes, size_t m,
             std::vector<TokenId>& symbols, MergeWorkspace& workspace) const;

  // Whether `token` is one its own bytes merge to (only those appear in
  // merged text).
  bool reached(TokenId token) const {
    return token < splits_.size() && splits_[token].left != kNoToken;
  }
  // Whether the bytes of `token` merge to that token alone, as far as the
  // tables know (not for a token holding an early token's bytes, which the
  // walk leaves alone).
  bool merges_whole(TokenId token, std::string_view bytes) const {
    return reached(token) &&
           !holds_early(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // The merges of `merges` (the tables were built from) that ever apply, in priority
  // order; empty when that is all of them. A merge applies only when its two
  // tokens meet as the whole of its token's bytes, and merging those bytes
  // leaves that pair only when it is the token's last merge (a reached
  // token's split); a token holding an early token's bytes keeps all its
  // merges (the tables cannot tell those). Merging gives the same ids
  // without the others: llama3's file lists every split of a token, 280,147
  // merges of which 127,337 apply.
  std::vector<MergeRule> rules_that_apply(const MergeMap& merges) const;
  // Makes the tables those of `applied`, the rules_that_apply in a table of
  // their own: the same tokens and splits, each split's priority read from it.
  void retarget(const MergeMap& applied);
  // Whether merging the bytes of `left` then `right`, both reached, leaves
  // them as they are.
  bool stay_apart(const MergeMap& merges, const MergeIndex& index, TokenId left,
                  TokenId right) const;

private:
  BacktrackMerge() = default;

  // A reached token's last merge when its own bytes merge: the two tokens it
  // joins (a byte's token: itself twice; kNoToken for a token no bytes merge
  // to). The merge's priority + 1 (0 for a byte's token) is the token's own
  // id + 1 when priorities are merged ids, else it is kept in priorities_.
  struct Split {
    TokenId left = kNoToken;
    TokenId right = kNoToken;
  };
  template <bool Ranked> uint32_t priority(TokenId token, const Split& split) const {
    if constexpr (Ranked) {
      return priorities_[token];
    } else {
      return split.left == token ? 0 : token + 1;
    }
  }

  // The trie of the reached tokens' bytes, in one open-addressing table of
  // 64-bit slots: the parent node's slot + 1 (24 bits), the last byte (8),
  // the token the node spells + 1 (24), and whether longer prefixes exist
  // (bit 0); a zero slot is empty. A node's slot is found from the hash of
  // its whole prefix, so the probes of one walk can all be in flight at once;
  // the parent and byte in the slot make the match exact. Nodes of two bytes
  // are reached through a 64 Ki-entry array instead. The table is zeroed
  // memory on huge pages (util/huge_pages): it is probed at random.
  static constexpr uint32_t kNoNode = 0xFFFFFFu;
  static constexpr uint64_t kKeyMask = ~uint64_t(0) << 32;
  static constexpr uint64_t kTokenMask = uint64_t(0xFFFFFF) << 8;
  static constexpr uint64_t kHasChildren = 1;
  static constexpr uint64_t kSeed = 0x9E3779B97F4A7C15ULL;

  static uint64_t slot_key(uint32_t parent, uint8_t byte) {
    return uint64_t(parent + 1) << 40 | uint64_t(byte) << 32;
  }
  // The token a slot spells, or kNoToken.
  static TokenId slot_token(uint64_t slot) { return TokenId((slot & kTokenMask) >> 8) - 1; }
  static uint64_t next_state(uint64_t state, uint8_t byte) {
    return (state ^ byte) * 0xf1357aea2e62a9c5ULL;
  }
  struct SlotTable {
    SlotTable() = default;
    explicit SlotTable(size_t count);
    SlotTable(SlotTable&& other) noexcept { *this = std::move(other); }
    SlotTable& operator=(SlotTable&& other) noexcept;
    ~SlotTable();
    uint64_t* data = nullptr;
    size_t size = 0;
  };

  // The longest reached token shorter than `below` bytes that starts at p[0],
  // within p[0, n) (n >= 1); its length goes to `length`. kNoToken when the
  // first byte has no token of its own.
  TokenId longest(const uint8_t* p, size_t n, size_t below, size_t& length) const;

  // The test behind stay_apart, with `find(x, y)` answering pair lookups;
  // `skip_top` leaves out the pair itself (a merge deciding whether its own
  // parts are what its token's bytes merge to).
  template <bool Ranked, class Find>
  bool apart(const Find& find, TokenId left, TokenId right, bool skip_top) const;
  template <bool Ranked>
  bool merge_in(const MergeMap& merges, const MergeIndex& index, const uint8_t* bytes, size_t m,
                std::vector<TokenId>& symbols, MergeWorkspace& workspace) const;

  // Puts the reached tokens into a trie of 2^slot_bits slots; false when they
  // do not fit.
  bool build_trie(const Vocab& vocab, size_t slot_bits);

  // Tokens whose merge comes before one of their parts' ("early"): where
  // their bytes are, the walk gives up.
  struct Early {
    uint16_t window; // two bytes of the token, where a search looks first
    uint16_t at;     // their offset in the token
    std::string bytes;
  };
  void add_early(std::string_view bytes);
  bool holds_early(const uint8_t* p, size_t m) const;

  bool ranked_ = false;
  std::vector<Split> splits_;
  std::vector<uint32_t> priorities_; // when ranked_
  std::array<TokenId, 256> byte_tokens_{};
  std::vector<uint32_t> pair_nodes_; // (first byte << 8 | second) -> slot
  SlotTable slots_;
  size_t mask_ = 0;
  unsigned shift_ = 64;
  std::vector<Early> early_; // by window
  std::bitset<size_t(1) << 16> early_windows_;
  // Tokens whose bytes hold an early token's (empty when none is early).
  std::vector<bool> holds_early_;
};

} // namespace tessark::bpe
