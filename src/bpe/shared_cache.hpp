// The pretoken cache that all encoders of one model share: the workers of a
// batch, and every call after it. A pretoken merged by one worker is a hit for
// the others from then on, so a call merges each new pretoken about once
// rather than once per worker, and a second call over the same text finds
// everything whichever worker a chunk lands on.
//
// A short pretoken (1..15 bytes) is its own key. A long one (up to kLongMax
// bytes: whole runs of CJK letters) is kept in the cache's blocks beside the
// ids, and its entry's key holds where, with a tag of its length and hash;
// a lookup compares the tag, then the bytes.
//
// Lookups and inserts never lock and never wait. The table is open
// addressing with linear probing over 32-byte slots; a slot goes from empty
// to being written to ready, never back, so a lookup stops at the first empty
// slot. A reader takes a slot only once it is ready (acquire), and two
// writers of the same pretoken at once may both insert it: both entries hold
// the same ids.
//
// When the table is half full (three quarters for a large one), the encoder
// that sees it makes a table twice the size the table in use and copies
// every entry into it (grow() says how the others go on meanwhile). An entry
// that lands in the old table just as it is replaced may not be carried
// over: it is merged once more when next seen, which gives the same ids.
// Old tables stay until the cache goes (an encoder may still be reading
// one); all of them together are smaller than the table in use. Past the
// largest size the cache takes nothing more and insert says so (full() tells
// it from an insert that found no room while another encoder was copying);
// the caller keeps those ids in a cache of its own.
//
// No locks also means a process forked while a thread is inserting gets a
// usable cache.
#pragma once

#include "bpe/cache.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace tessark::bpe {

class SharedPretokenCache {
public:
  // An entry holds up to two ids itself: a hit on a pretoken of two tokens
  // (most multi-token English words) then reads no second cache line.
  static constexpr uint32_t kInlineIds = 2;

  struct Entry {
    uint32_t state; // kEmpty, kWriting, kReady (atomic access)
    uint32_t count; // number of ids
    union Ids {
      uint32_t few[kInlineIds]; // the ids when count is at most kInlineIds (the rest 0)
      const uint32_t* many;     // the ids otherwise
    } ids;
    ShortKey key; // a long pretoken's: where its bytes are, and long_tag()

    const uint32_t* data() const { return count <= kInlineIds ? ids.few : ids.many; }
  };
  // The ids of an entry of several ids take whole groups of kIdGroup in the
  // cache's blocks (the rest of the last group zero), so that they may be
  // copied a group at a time.
  static constexpr size_t kIdGroup = 4;
  static_assert(sizeof(Entry) == 32);

  // Where an encoder keeps the ids of its multi-id inserts: blocks it takes
  // from the cache (the cache owns them), plus a count of inserts not yet
  // added to the shared fill counter.
  struct Writer {
    uint32_t* next = nullptr;
    uint32_t* end = nullptr;
    uint32_t unreported = 0;
    uint32_t blocks = 0; // taken so far: later ones are larger
  };

  // Slots in the first and the largest table.
  static constexpr unsigned kFirstBits = 15;
  static constexpr unsigned kLastBits = 21;
  // The longest pretoken the cache takes.
  static constexpr size_t kLongMax = 16384;

  // Tables of 2^first_bits slots at first, growing to 2^last_bits: twofold,
  // or fourfold while under 2^fourfold_bits slots (for a cache that a first
  // pass fills with many entries: every growth copies all of them).
  explicit SharedPretokenCache(unsigned first_bits = kFirstBits, unsigned last_bits = kLastBits,
                               unsigned fourfold_bits = 0);
  ~SharedPretokenCache();
  SharedPretokenCache(const SharedPretokenCache&) = delete;
  SharedPretokenCache& operator=(const SharedPretokenCache&) = delete;

  // Brings the first slot of a pretoken of this hash into the cache.
  void prefetch(uint64_t hash) const {
    const Table* t = current_.load(std::memory_order_acquire);
    __builtin_prefetch(&t->slots[hash & t->mask]);
  }

  // The entry of a pretoken, or nullptr. Valid for the cache's lifetime.
  // (Inlined into the lookup loop: a call there costs more than the probe.)
  [[gnu::always_inline]] const Entry* find(const PretokenCache::ShortLookup& l) const {
    return probe(*current_.load(std::memory_order_acquire), l.hash,
                 [&](const Entry& e) { return e.key == l.key; });
  }
  // The same for a pretoken of kShortKeyMax + 1 .. kLongMax bytes.
  const Entry* find_long(const PretokenCache::Key& k) const {
    const uint64_t tag = long_tag(k);
    return probe(*current_.load(std::memory_order_acquire), k.hash,
                 [&](const Entry& e) { return same_long(e, tag, k); });
  }

  // Caches the ids of a pretoken of at most kLongMax bytes; false when the
  // cache is full.
  bool insert(const PretokenCache::Key& k, std::span<const uint32_t> ids, Writer& writer);
  bool insert(const PretokenCache::ShortLookup& l, std::span<const uint32_t> ids, Writer& writer);

  // Whether the cache takes nothing more, ever: its table is the largest and
  // three quarters full. (insert also refuses for a moment while another
  // encoder copies the table into a larger one.)
  bool full() const;

  // Entries of the table in use, read slot by slot: for tests.
  size_t entries() const;
  // Slots of the table in use.
  size_t capacity() const { return current_.load(std::memory_order_acquire)->mask + 1; }

private:
  static constexpr uint32_t kEmpty = 0, kWriting = 1, kReady = 2;
  // A probe goes at most this far from a key's first slot: an insert that
  // finds no empty slot within it gives up, so a lookup can stop there too.
  static constexpr size_t kMaxProbe = 64;
  // Yields an insert that found no room waits at most for another encoder
  // to switch to the larger table it is making (bounded: a process forked
  // in the middle of a growth never switches).
  static constexpr int kSwitchWait = 10000;
  // Tables of this many slots (8 MiB) and more grow when three quarters full
  // rather than half.
  static constexpr size_t kLargeTable = size_t(1) << 18;
  // Inserts an encoder counts before adding them to the shared counter (the
  // counter's cache line would otherwise move between cores at every one).
  static constexpr uint32_t kReportEvery = 64;

  struct Table {
    Entry* slots;
    size_t mask;
    std::atomic<size_t> used{0};
    Table* older = nullptr; // kept until the cache goes
  };
  // A block of ids; the ids follow the header.
  struct Block {
    Block* older;
    size_t bytes; // with the header
  };

  static std::atomic_ref<uint32_t> state_of(const Entry& e) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(e.state));
  }
  template <class Same>
  [[gnu::always_inline]] static const Entry* probe(const Table& t, uint64_t hash,
                                                   const Same& same) {
    size_t i = hash & t.mask;
    for (size_t n = 0; n < kMaxProbe; ++n, i = (i + 1) & t.mask) {
      const Entry& e = t.slots[i];
      const uint32_t state = state_of(e).load(std::memory_order_acquire);
      if (state == kReady && same(e)) return &e;
      if (state == kEmpty) return nullptr;
    }
    return nullptr;
  }
  // A long pretoken's key word beside its bytes' address: a marker no short
  // key's length byte has (0x80), its length and the low half of its hash
  // (which places it again when the table grows).
  static uint64_t long_tag(const PretokenCache::Key& k) {
    return uint64_t(0x80) << 56 | uint64_t(k.m) << 32 | uint32_t(k.hash);
  }
  static bool is_long(const ShortKey& key) { return key.w1 >> 56 == 0x80; }
  static bool same_long(const Entry& e, uint64_t tag, const PretokenCache::Key& k) {
    return e.key.w1 == tag && std::memcmp(reinterpret_cast<const void*>(e.key.w0), k.p, k.m) == 0;
  }
  // Caches an entry of `key` under `hash` (same(entry) says an entry is
  // this pretoken's).
  template <class Same>
  bool insert_entry(uint64_t hash, const ShortKey& key, const Same& same,
                    std::span<const uint32_t> ids, Writer& writer);
  // Claims a slot and writes the entry (kNew), or finds this pretoken's
  // entry there (kThere), or finds no room within the probe limit.
  enum class Placed { kNew, kThere, kNoRoom };
  template <class Same>
  static Placed place(Table& t, uint64_t hash, const ShortKey& key, const Same& same,
                      uint32_t count, Entry::Ids ids);
  static Table* new_table(size_t capacity);
  // Counts an insert into `t`; makes a larger table when it is half full.
  void count_insert(Table& t, Writer& writer);
  void grow(Table& full);
  // Room for n ids (or a long pretoken's bytes, in 4-byte words) rounded up
  // to whole groups, from the writer's block or a new one.
  uint32_t* ids_room(size_t n, Writer& writer);

  const size_t largest_;
  const size_t fourfold_below_;
  std::atomic<Table*> current_{nullptr};
  // Set by the encoder that copies the table into a larger one.
  std::atomic<bool> growing_{false};
  std::atomic<Block*> blocks_{nullptr};
};

} // namespace tessark::bpe
