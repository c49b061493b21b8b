#include "bpe/backtrack_merge.hpp"

#include "util/huge_pages.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tessark::bpe {

// Descends the merge trees of both tokens along the point between them, the
// later-made side first, and asks at each step whether the pair of symbols
// then either side of the point has a merge that comes before both are
// merged away (whose priority is below that of the merge that made the
// symbol last split off; on the right, equal too: that pair is then the
// leftmost of two equal ones). Under the rules `build` checks, those are all
// the merges that could join the two tokens' bytes.
template <bool Ranked, class Find>
bool BacktrackMerge::apart(const Find& find, TokenId left, TokenId right, bool skip_top) const {
  const Split* splits = splits_.data();
  TokenId x = left, y = right;
  uint32_t limit = 0xFFFFFFFFu;
  bool tie_fires = false;
  bool look = !skip_top;
  for (;;) {
    if (look) {
      const TokenId q = find(x, y);
      if (q != kNoToken && (q + 1 < limit || (tie_fires && q + 1 == limit))) return false;
    }
    look = true;
    const Split sx = splits[x];
    const Split sy = splits[y];
    const uint32_t px = priority<Ranked>(x, sx), py = priority<Ranked>(y, sy);
    if (px > py) {
      limit = px;
      tie_fires = false;
      x = sx.right;
    } else if (py != 0) {
      limit = py;
      tie_fires = true;
      y = sy.left;
    } else {
      return true; // two bytes' tokens
    }
  }
}

bool BacktrackMerge::stay_apart(const MergeMap& merges, const MergeIndex& index, TokenId left,
                                TokenId right) const {
  const auto find = [&](TokenId x, TokenId y) { return find_merge(merges, index, x, y); };
  return ranked_ ? apart<true>(find, left, right, false) : apart<false>(find, left, right, false);
}

TokenId BacktrackMerge::longest(const uint8_t* p, size_t n, size_t below, size_t& length) const {
  TokenId best = byte_tokens_[p[0]];
  length = 1;
  if (n < 2 || below <= 2) return best;
  uint32_t node = pair_nodes_[size_t(p[0]) << 8 | p[1]];
  if (node == kNoNode) return best;
  const uint64_t* slots = slots_.data;
  uint64_t slot = slots[node];
  if (slot_token(slot) != kNoToken) {
    best = slot_token(slot);
    length = 2;
  }
  uint64_t state = next_state(next_state(kSeed, p[0]), p[1]);
  const size_t end = std::min(n, below - 1);
  for (size_t at = 2; at < end && (slot & kHasChildren); ++at) {
    state = next_state(state, p[at]);
    const uint64_t key = slot_key(node, p[at]);
    size_t i = size_t(state >> shift_);
    for (;;) {
      slot = slots[i];
      if ((slot & kKeyMask) == key) break;
      if (slot == 0) return best;
      i = (i + 1) & mask_;
    }
    node = uint32_t(i);
    if (slot_token(slot) != kNoToken) {
      best = slot_token(slot);
      length = at + 1;
    }
  }
  return best;
}

bool BacktrackMerge::merge(const MergeMap& merges, const MergeIndex& index, const uint8_t* p,
                           size_t m, std::vector<TokenId>& symbols,
                           MergeWorkspace& workspace) const {
  if (!early_.empty() && holds_early(p, m)) return false;
  return ranked_ ? merge_in<true>(merges, index, p, m, symbols, workspace)
                 : merge_in<false>(merges, index, p, m, symbols, workspace);
}

template <bool Ranked>
bool BacktrackMerge::merge_in(const MergeMap& merges, const MergeIndex& index, const uint8_t* p,
                              size_t m, std::vector<TokenId>& symbols,
                              MergeWorkspace& workspace) const {
  symbols.resize(m);
  if (m == 0) return true;
  // Short pretokens (nearly all) keep their scratch on the stack.
  constexpr size_t kLocal = 64;
  uint32_t local_starts[kLocal];
  uint64_t local_dead[2] = {0, 0};
  uint32_t* starts = local_starts;
  uint64_t* dead = local_dead;
  if (m >= kLocal) {
    workspace.next.resize(m);
    workspace.dead_ends.assign(m / 64 + 1, 0);
    starts = workspace.next.data();
    dead = workspace.dead_ends.data();
  }
  TokenId* out = symbols.data();
  const auto find = [&](TokenId left, TokenId right) __attribute__((always_inline)) {
    return find_merge(merges, index, left, right);
  };
  // A point where no token fits is marked and never reached again, and in
  // text a token seldom fails its test. Runs of one character under tokens
  // of many lengths can fail at every length (cl100k, 108 spaces: five times
  // the merge's time with four failures per byte allowed); past one failure
  // per byte the caller merges the input the other way.
  size_t budget = m + 32;
  size_t n = 0, pos = 0, length = 0;
  TokenId token = longest(p, m, m + 1, length);
  if (token == kNoToken) return false;
  for (;;) {
    const size_t end = pos + length;
    if (!(dead[end >> 6] >> (end & 63) & 1) &&
        (n == 0 || !index.may_join(p, m, pos) || apart<Ranked>(find, out[n - 1], token, false))) {
      out[n] = token;
      starts[n] = uint32_t(pos);
      ++n;
      pos = end;
      if (pos == m) break;
      token = longest(p + pos, m - pos, m + 1, length);
      if (token == kNoToken) return false;
      continue;
    }
    if (--budget == 0) return false;
    // No token of `length` bytes or more fits at `pos`: shorter ones, or,
    // when there are none, `pos` is a dead end and the token before it goes.
    while (length == 1) {
      dead[pos >> 6] |= uint64_t(1) << (pos & 63);
      if (n == 0) return false;
      --n;
      length = pos - starts[n];
      pos = starts[n];
    }
    const size_t below = length;
    token = longest(p + pos, m - pos, below, length);
  }
  symbols.resize(n);
  return true;
}

std::vector<MergeRule> BacktrackMerge::rules_that_apply(const MergeMap& merges) const {
  size_t top = 0, kept = 0;
  merges.for_each_priority(
      [&](TokenId, TokenId, TokenId priority) { top = std::max<size_t>(top, priority); });
  std::vector<MergeRule> by_priority(top + 1, MergeRule{kNoToken, kNoToken, kNoToken});
  merges.for_each_priority([&](TokenId left, TokenId right, TokenId priority) {
    const TokenId merged = merges.merged(priority);
    const Split& split = splits_[merged];
    if ((split.left == left && split.right == right) ||
        (!holds_early_.empty() && holds_early_[merged])) {
      by_priority[priority] = {left, right, merged};
      ++kept;
    }
  });
  if (kept == merges.size()) return {};
  std::vector<MergeRule> rules;
  rules.reserve(kept);
  for (const MergeRule& rule : by_priority)
    if (rule.merged != kNoToken) rules.push_back(rule);
  return rules;
}

void BacktrackMerge::retarget(const MergeMap& applied) {
  ranked_ = applied.ranked();
  if (!ranked_) {
    priorities_ = {};
    return;
  }
  priorities_.assign(splits_.size(), 0xFFFFFFFFu);
  for (size_t id = 0; id < splits_.size(); ++id) {
    const Split& split = splits_[id];
    if (split.left == kNoToken) continue;
    priorities_[id] = split.left == id ? 0 : applied.find(split.left, split.right) + 1;
  }
}

void BacktrackMerge::add_early(std::string_view bytes) {
  // The window of two bytes least likely in text (the largest smaller byte:
  // bytes of letters outside ASCII before ASCII ones) marks where to look.
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t at = 0;
  for (size_t i = 1; i + 1 < bytes.size(); ++i)
    if (std::min(b[i], b[i + 1]) > std::min(b[at], b[at + 1])) at = i;
  const uint16_t window = uint16_t(b[at] << 8 | b[at + 1]);
  early_windows_.set(window);
  const auto it = std::upper_bound(early_.begin(), early_.end(), window,
                                   [](uint16_t w, const Early& e) { return w < e.window; });
  early_.insert(it, {window, uint16_t(at), std::string(bytes)});
}

bool BacktrackMerge::holds_early(const uint8_t* p, size_t m) const {
  for (size_t i = 0; i + 1 < m; ++i) {
    const uint16_t window = uint16_t(p[i] << 8 | p[i + 1]);
    if (!early_windows_[window]) continue;
    auto it = std::lower_bound(early_.begin(), early_.end(), window,
                               [](const Early& e, uint16_t w) { return e.window < w; });
    for (; it != early_.end() && it->window == window; ++it) {
      if (i < it->at || i - it->at + it->bytes.size() > m) continue;
      if (std::memcmp(p + i - it->at, it->bytes.data(), it->bytes.size()) == 0) return true;
    }
  }
  return false;
}

BacktrackMerge::SlotTable::SlotTable(size_t count)
    : data(static_cast<uint64_t*>(allocate_zeroed(count * sizeof(uint64_t)))),
      size(data ? count : 0) {}

BacktrackMerge::SlotTable& BacktrackMerge::SlotTable::operator=(SlotTable&& other) noexcept {
  std::swap(data, other.data);
  std::swap(size, other.size);
  return *this;
}

BacktrackMerge::SlotTable::~SlotTable() { free_zeroed(data, size * sizeof(uint64_t)); }

bool BacktrackMerge::build_trie(const Vocab& vocab, size_t slot_bits) {
  slots_ = SlotTable(size_t(1) << slot_bits);
  if (!slots_.data) return false;
  uint64_t* slots = slots_.data;
  mask_ = slots_.size - 1;
  shift_ = unsigned(64 - slot_bits);
  pair_nodes_.assign(size_t(1) << 16, kNoNode);
  size_t used = 0;
  // Finds the slot of (parent, byte) at the home of `state`, making it when
  // it is missing.
  const auto place = [&](uint64_t state, uint64_t key) -> uint32_t {
    size_t i = size_t(state >> shift_);
    while (slots[i] != 0) {
      if ((slots[i] & kKeyMask) == key) return uint32_t(i);
      i = (i + 1) & mask_;
    }
    slots[i] = key;
    ++used;
    return uint32_t(i);
  };
  // A token's bytes start with its left part's, whose node (and the state of
  // the hash there) is known when the part was put in first: only the right
  // part's bytes are walked then. Ids in order mostly put parts first (and
  // read the vocabulary in the order it was made).
  struct Placed {
    uint64_t state = 0;
    uint32_t node = kNoNode;
    uint32_t length = 0;
  };
  std::vector<Placed> placed(splits_.size());
  // The entries of a few tokens ahead are fetched early: the parts' entries
  // and the slots are read at random.
  constexpr size_t kAhead = 8;
  for (size_t id = 0; id < splits_.size(); ++id) {
    if (id + kAhead < splits_.size()) {
      const TokenId ahead = splits_[id + kAhead].left;
      if (ahead != kNoToken) __builtin_prefetch(&placed[ahead]);
    }
    const TokenId left = splits_[id].left;
    if (left == kNoToken || left == id) continue; // unreached, or a byte's token
    const std::string_view text = vocab[id].view();
    const auto* b = reinterpret_cast<const uint8_t*>(text.data());
    size_t at;
    uint32_t node;
    uint64_t state;
    if (placed[left].node != kNoNode) {
      node = placed[left].node;
      state = placed[left].state;
      at = placed[left].length;
    } else {
      // A node of two bytes is found through pair_nodes_; its key names a
      // parent no slot has, so that no probe matches it.
      state = next_state(next_state(kSeed, b[0]), b[1]);
      uint32_t& first = pair_nodes_[size_t(b[0]) << 8 | b[1]];
      if (first == kNoNode) first = place(state, slot_key(kNoNode - 1, b[1]));
      node = first;
      at = 2;
    }
    for (; at < text.size(); ++at) {
      slots[node] |= kHasChildren;
      state = next_state(state, b[at]);
      node = place(state, slot_key(node, b[at]));
    }
    slots[node] = (slots[node] & ~kTokenMask) | uint64_t(id + 1) << 8;
    placed[id] = {state, node, uint32_t(text.size())};
    if (used * 10 > slots_.size * 6) return false;
  }
  return true;
}

std::unique_ptr<BacktrackMerge> BacktrackMerge::build(const MergeMap& merges,
                                                      const MergeIndex& index,
                                                      const std::optional<ByteRemapping>& remapping,
                                                      const Vocab& vocab) {
  if (merges.empty() || vocab.size() >= kNoNode) return nullptr;
  std::unique_ptr<BacktrackMerge> walk(new BacktrackMerge());
  walk->ranked_ = merges.ranked();
  auto& splits = walk->splits_;
  auto& priorities = walk->priorities_;
  splits.assign(vocab.size(), Split{});
  // Every token's priority while the tables are made; only the ranked form
  // keeps them.
  constexpr uint32_t kUnreached = 0xFFFFFFFFu;
  priorities.assign(vocab.size(), kUnreached);
  const auto bytes = [&](TokenId id) {
    return id < vocab.size() ? vocab[id].view() : std::string_view();
  };
  for (unsigned b = 0; b < 256; ++b) {
    const TokenId symbol = remapping ? (*remapping)[b] : TokenId(b);
    const std::string_view own = bytes(symbol);
    const bool spelled = own.size() == 1 && uint8_t(own[0]) == b;
    walk->byte_tokens_[b] = spelled ? symbol : kNoToken;
    if (spelled) {
      splits[symbol] = {symbol, symbol};
      priorities[symbol] = 0;
    }
  }
  // The merges by the length of the token they make: merging a token's own
  // bytes involves only shorter tokens, so a pass from short to long decides
  // each token from tokens already decided, whatever order the merges are
  // listed in (llama3's file lists every split of a token together, some
  // before the merges that make their parts). Every merge must spell its
  // parts, and no two may share a priority.
  if (!index.merges_spelled()) return nullptr;
  std::vector<uint32_t> lengths(vocab.size());
  for (size_t id = 0; id < vocab.size(); ++id) lengths[id] = uint32_t(vocab[id].size());
  struct Listed {
    TokenId left, right, priority;
  };
  // Counted by length, then placed (each length's merges together).
  std::vector<uint32_t> starts;
  size_t top = 0;
  merges.for_each_priority([&](TokenId, TokenId, TokenId priority) {
    const uint32_t length = lengths[merges.merged(priority)];
    if (starts.size() <= length + 1) starts.resize(length + 2, 0);
    ++starts[length + 1];
    top = std::max<size_t>(top, priority);
  });
  if (top >= kUnreached - 1) return nullptr;
  for (size_t len = 1; len < starts.size(); ++len) starts[len] += starts[len - 1];
  std::vector<Listed> by_length(merges.size());
  std::vector<bool> seen(top + 1, false);
  bool shared = false;
  merges.for_each_priority([&](TokenId left, TokenId right, TokenId priority) {
    shared = shared || seen[priority];
    seen[priority] = true;
    by_length[starts[lengths[merges.merged(priority)]]++] = {left, right, priority};
  });
  if (shared) return nullptr;
  // A merge makes its token from the token's own bytes when its parts are
  // such tokens and stay apart below the merge itself; at most one merge of a
  // token can (merging those bytes goes one way), and no other merge of it
  // ever applies. When that merge is listed before the merge of one of its
  // parts, it makes the token as soon as the parts meet, which the walk's
  // test does not see: the walk then leaves pretokens holding the token's
  // bytes to the caller (llama3 has 160 such tokens among 128,000).
  const auto find = [&](TokenId left, TokenId right) {
    return find_merge(merges, index, left, right);
  };
  size_t reached = 0;
  for (const Listed& e : by_length) {
    const uint32_t pl = priorities[e.left], pr = priorities[e.right];
    if (pl == kUnreached || pr == kUnreached) continue;
    if (!walk->apart<true>(find, e.left, e.right, true)) continue;
    const TokenId merged = merges.merged(e.priority);
    if (priorities[merged] != kUnreached) {
      // A second merge of a token passing the test: only where the test is
      // blind, inside the bytes of an early token.
      const std::string_view whole = bytes(merged);
      if (walk->holds_early(reinterpret_cast<const uint8_t*>(whole.data()), whole.size())) continue;
      return nullptr;
    }
    splits[merged] = {e.left, e.right};
    priorities[merged] = e.priority + 1;
    ++reached;
    if (e.priority + 1 <= std::max(pl, pr)) walk->add_early(bytes(merged));
  }
  if (!walk->ranked_) priorities = {};
  if (!walk->early_.empty()) {
    walk->holds_early_.resize(vocab.size());
    for (size_t id = 0; id < vocab.size(); ++id) {
      const std::string_view text = vocab[id].view();
      walk->holds_early_[id] =
          walk->holds_early(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
  }
  size_t bits = 10;
  while ((size_t(1) << bits) < reached * 4) ++bits;
  for (; bits <= 23; ++bits)
    if (walk->build_trie(vocab, bits)) return walk;
  return nullptr;
}

} // namespace tessark::bpe
