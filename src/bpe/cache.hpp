// The pretoken cache: pretoken bytes -> the token ids they merge to. Ids live
// in one append-only arena; a cache entry is a (start, count) run in it, so a
// hit copies one contiguous run and an entry costs no allocation of its own.
// A pretoken of one token (most of them) keeps its id in the entry itself:
// its hit reads no arena memory.
//
// Pretokens of 1 to 15 bytes (nearly all of them in real text) use fixed
// 16-byte keys compared as two machine words; longer ones (whole runs of
// CJK letters: tens to hundreds of bytes, nearly all of them new on a first
// pass) use a table whose keys live in an arena of their own
// (util/byte_key_table.hpp). A Key carries its hash from a lookup that
// misses to the store after it, so a long pretoken is hashed once. The
// cache only grows, except that it starts over when the arena would outgrow
// the 32-bit slot offsets.
#pragma once

#include "util/byte_key_table.hpp"
#include "util/hash.hpp"
#include "util/id_blocks.hpp"
#include "util/open_table.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace tessark::bpe {

struct CacheSlot {
  uint32_t start = 0; // index into the id arena; the id itself when count is 1
  uint32_t count = 0; // number of ids
};

// Bytes 0..14: the pretoken then zeros; byte 15: its length (1..15). A key
// whose length byte is 0 marks an empty table slot.
struct ShortKey {
  uint64_t w0;
  uint64_t w1;
  bool operator==(const ShortKey&) const = default;
};

struct ShortKeyPolicy {
  static uint64_t hash(const ShortKey& k) { return hash_words(k.w0, k.w1); }
  static ShortKey empty_key() { return {0, 0}; }
  static bool is_empty(const ShortKey& k) { return (k.w1 >> 56) == 0; }
};

inline constexpr size_t kShortKeyMax = 15;

// Per length m: the masks that keep the pretoken's bytes in each word.
struct ShortKeyMask {
  uint64_t w0;
  uint64_t w1;
};
inline constexpr auto kShortKeyMasks = [] {
  std::array<ShortKeyMask, 16> masks{};
  for (size_t m = 0; m < 16; ++m) {
    masks[m].w0 = m >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * m)) - 1;
    masks[m].w1 = m <= 8 ? 0 : (uint64_t(1) << (8 * (m - 8))) - 1;
  }
  return masks;
}();

// The key of a pretoken of 1..15 bytes. The 16 bytes are read straight from
// the text when that cannot cross into the next 4096-byte page (the first
// byte's page is mapped, so the read cannot fault); otherwise the pretoken is
// copied into a zeroed buffer first. Bytes past the pretoken are masked off
// by table, without a branch on the length.
// AddressSanitizer and ThreadSanitizer would report the in-page read past the
// pretoken: their builds take the copy (gcc says so by __SANITIZE_ADDRESS__ and
// __SANITIZE_THREAD__, clang by __has_feature).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TESSARK_SHORT_KEY_COPY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TESSARK_SHORT_KEY_COPY 1
#endif
#endif
inline ShortKey make_short_key(const uint8_t* p, size_t m) {
  uint64_t w0, w1;
#if !defined(TESSARK_SHORT_KEY_COPY)
  if ((reinterpret_cast<uintptr_t>(p) & 0xFFF) <= 0xFF0) [[likely]] {
    std::memcpy(&w0, p, 8);
    std::memcpy(&w1, p + 8, 8);
  } else
#endif
  {
    uint8_t buffer[16] = {};
    std::memcpy(buffer, p, m);
    std::memcpy(&w0, buffer, 8);
    std::memcpy(&w1, buffer + 8, 8);
  }
  const ShortKeyMask& mask = kShortKeyMasks[m];
  return {w0 & mask.w0, (w1 & mask.w1) | uint64_t(m) << 56};
}

class PretokenCache {
public:
  static constexpr uint64_t kArenaLimit = 0xFFFFFFFFu;

  // `arena_limit` exists for tests of the start-over rule.
  explicit PretokenCache(uint64_t arena_limit = kArenaLimit) : arena_limit_(arena_limit) {}

  // A pretoken's bytes and their hash, made once for a lookup and for the
  // store after it misses.
  struct Key {
    const uint8_t* p;
    size_t m;
    uint64_t hash;
  };
  static Key key(const uint8_t* p, size_t m) {
    if (m <= kShortKeyMax) return {p, m, ShortKeyPolicy::hash(make_short_key(p, m))};
    return {p, m, hash_long_key(p, m)};
  }

  // The slot of a pretoken, or nullptr.
  const CacheSlot* find(const Key& k) const {
    if (k.m <= kShortKeyMax) return short_.find_hashed(make_short_key(k.p, k.m), k.hash);
    return long_.find(k.p, k.m, k.hash);
  }
  const CacheSlot* find(const uint8_t* p, size_t m) const {
    if (m <= kShortKeyMax) return short_.find(make_short_key(p, m));
    return long_.empty() ? nullptr : find(key(p, m));
  }

  // A short pretoken's key and hash, made once for the lookups that trail
  // the scan.
  struct ShortLookup {
    ShortKey key;
    uint64_t hash;
  };
  static ShortLookup short_lookup(const uint8_t* p, size_t m) {
    const ShortKey key = make_short_key(p, m);
    return {key, ShortKeyPolicy::hash(key)};
  }
  // The same from the Key of a pretoken of at most kShortKeyMax bytes.
  static ShortLookup short_lookup(const Key& k) { return {make_short_key(k.p, k.m), k.hash}; }
  const CacheSlot* find_short(const ShortLookup& l) const {
    return short_.find_hashed(l.key, l.hash);
  }

  // Caches the ids of a pretoken that missed and returns its entry. When the
  // arena would pass its limit, both tables and the arena are cleared first;
  // ids that cannot fit even then are not cached (nullopt).
  std::optional<CacheSlot> store(const Key& k, std::span<const uint32_t> ids) {
    const std::optional<CacheSlot> slot = place_ids(ids);
    if (!slot) return slot;
    if (k.m <= kShortKeyMax) {
      short_.insert_or_assign_hashed(make_short_key(k.p, k.m), k.hash, *slot);
    } else {
      long_.insert_or_assign(k.p, k.m, k.hash, *slot);
    }
    // (Made whole before the insert and returned as it is: put together
    // from its fields afterwards, the result was read back through a store
    // that could not be forwarded, which waited for the key's bytes and slot
    // to be written.)
    return slot;
  }
  std::optional<CacheSlot> store(const uint8_t* p, size_t m, std::span<const uint32_t> ids) {
    return store(key(p, m), ids);
  }

  // The ids of an entry: valid while `slot` is (a single id lives in it).
  const uint32_t* ids(const CacheSlot& slot) const {
    return slot.count == 1 ? &slot.start : arena_.at_index(slot.start);
  }

  void clear() {
    ++starts_;
    arena_.clear();
    short_.clear();
    long_.clear();
  }

  // Index past the last id of the arena (runs never straddle its blocks).
  size_t arena_size() const { return size_t(arena_.end()); }
  // How many times the cache was cleared (entries from before are gone).
  uint64_t starts() const { return starts_; }
  size_t short_entries() const { return short_.size(); }
  size_t long_entries() const { return long_.size(); }

private:
  // The entry of `ids`: the id itself when there is one, else a run of the
  // arena (which starts over first when it would pass its limit).
  std::optional<CacheSlot> place_ids(std::span<const uint32_t> ids) {
    if (ids.size() == 1) return CacheSlot{ids[0], 1};
    if (arena_.next_start(ids.size()) + ids.size() > arena_limit_) {
      clear();
      if (ids.size() > arena_limit_) return std::nullopt;
    }
    const std::optional<uint64_t> at = arena_.append(ids);
    if (!at) return std::nullopt; // longer than a block, or no memory
    return CacheSlot{uint32_t(*at), uint32_t(ids.size())};
  }

  static_assert(kShortKeyMax + 1 >= 16, "hash_bytes_wide reads 16 bytes at least");
  static uint64_t hash_long_key(const uint8_t* p, size_t m) { return hash_bytes_wide(p, m); }

  uint64_t arena_limit_;
  uint64_t starts_ = 0;
  IdBlocks arena_;
  OpenTable<ShortKey, CacheSlot, ShortKeyPolicy> short_;
  ByteKeyTable<CacheSlot> long_;
};

} // namespace tessark::bpe
