#include "bpe/shared_cache.hpp"

#include "util/huge_pages.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

namespace tessark::bpe {
namespace {

// Blocks an encoder takes for its multi-id inserts and long pretokens' bytes:
// 64 KiB at first, twice as large every second block up to 2 MiB, mapped on
// huge pages from there (a first pass over long non-Latin pieces fills tens
// of MiB of blocks, and on 4 KiB pages paid a page fault every thousand ids).
constexpr size_t kFirstBlockBytes = size_t(64) << 10;
constexpr size_t kLastBlockBytes = size_t(2) << 20;

size_t block_bytes(uint32_t taken) {
  return std::min(kFirstBlockBytes << std::min<uint32_t>(taken / 2, 16), kLastBlockBytes);
}

} // namespace

SharedPretokenCache::SharedPretokenCache(unsigned first_bits, unsigned last_bits,
                                         unsigned fourfold_bits)
    : largest_(size_t(1) << std::max(first_bits, last_bits)),
      fourfold_below_(size_t(1) << fourfold_bits) {
  Table* first = new_table(size_t(1) << first_bits);
  if (!first) throw std::bad_alloc();
  current_.store(first);
}

SharedPretokenCache::~SharedPretokenCache() {
  for (Table* t = current_.load(); t;) {
    Table* older = t->older;
    free_zeroed(t->slots, (t->mask + 1) * sizeof(Entry));
    delete t;
    t = older;
  }
  for (Block* b = blocks_.load(); b;) {
    Block* older = b->older;
    free_zeroed(b, b->bytes);
    b = older;
  }
}

SharedPretokenCache::Table* SharedPretokenCache::new_table(size_t capacity) {
  // The slots start empty (all zero) without being written; a large table
  // is on huge pages (a lookup lands anywhere in it).
  auto* slots = static_cast<Entry*>(allocate_zeroed(capacity * sizeof(Entry)));
  if (!slots) return nullptr;
  auto* t = new (std::nothrow) Table;
  if (!t) {
    free_zeroed(slots, capacity * sizeof(Entry));
    return nullptr;
  }
  t->slots = slots;
  t->mask = capacity - 1;
  return t;
}

template <class Same>
SharedPretokenCache::Placed SharedPretokenCache::place(Table& t, uint64_t hash, const ShortKey& key,
                                                       const Same& same, uint32_t count,
                                                       Entry::Ids ids) {
  size_t i = hash & t.mask;
  for (size_t n = 0; n < kMaxProbe; ++n, i = (i + 1) & t.mask) {
    Entry& e = t.slots[i];
    auto state = state_of(e);
    uint32_t seen = state.load(std::memory_order_acquire);
    if (seen == kEmpty &&
        state.compare_exchange_strong(seen, kWriting, std::memory_order_acq_rel)) {
      e.count = count;
      e.ids = ids;
      e.key = key;
      state.store(kReady, std::memory_order_release);
      return Placed::kNew;
    }
    // Taken (`seen` is its state now): already this pretoken, or go on.
    if (seen == kReady && same(e)) return Placed::kThere;
  }
  return Placed::kNoRoom;
}

bool SharedPretokenCache::full() const {
  const Table& t = *current_.load(std::memory_order_acquire);
  return t.mask + 1 == largest_ && t.used.load(std::memory_order_relaxed) * 4 > (t.mask + 1) * 3;
}

template <class Same>
bool SharedPretokenCache::insert_entry(uint64_t hash, const ShortKey& key, const Same& same,
                                       std::span<const uint32_t> ids, Writer& writer) {
  Table& t = *current_.load(std::memory_order_acquire);
  // The largest table takes entries up to three quarters full.
  if (full()) return false;
  Entry::Ids stored{};
  if (ids.size() <= kInlineIds) {
    std::copy(ids.begin(), ids.end(), stored.few);
  } else {
    uint32_t* room = ids_room(ids.size(), writer);
    if (!room) return false;
    std::copy(ids.begin(), ids.end(), room);
    stored.many = room;
  }
  Table* into = &t;
  if (place(t, hash, key, same, uint32_t(ids.size()), stored) == Placed::kNoRoom) {
    // No room within the probe limit: the table is crowded here; a larger
    // one (when there is one) takes it. Another encoder may be making it:
    // it is the table in use once it is mapped, a moment later.
    if (t.mask + 1 == largest_) return false;
    grow(t);
    into = current_.load(std::memory_order_acquire);
    for (int spin = 0; into == &t && spin < kSwitchWait; ++spin) {
      std::this_thread::yield();
      into = current_.load(std::memory_order_acquire);
    }
    if (into == &t ||
        place(*into, hash, key, same, uint32_t(ids.size()), stored) == Placed::kNoRoom)
      return false;
  }
  count_insert(*into, writer);
  return true;
}

bool SharedPretokenCache::insert(const PretokenCache::ShortLookup& l, std::span<const uint32_t> ids,
                                 Writer& writer) {
  return insert_entry(l.hash, l.key, [&](const Entry& e) { return e.key == l.key; }, ids, writer);
}

bool SharedPretokenCache::insert(const PretokenCache::Key& k, std::span<const uint32_t> ids,
                                 Writer& writer) {
  if (k.m <= kShortKeyMax) return insert(PretokenCache::short_lookup(k), ids, writer);
  if (k.m > kLongMax) return false;
  // The bytes go to the cache's blocks first: the entry points at them.
  uint32_t* room = ids_room((k.m + 3) / 4, writer);
  if (!room) return false;
  std::memcpy(room, k.p, k.m);
  const uint64_t tag = long_tag(k);
  const ShortKey key{reinterpret_cast<uint64_t>(room), tag};
  return insert_entry(
      k.hash, key, [&](const Entry& e) { return same_long(e, tag, k); }, ids, writer);
}

void SharedPretokenCache::count_insert(Table& t, Writer& writer) {
  // A small table hears of every insert soon.
  if (++writer.unreported < std::min<size_t>(kReportEvery, (t.mask + 1) / 16 + 1)) return;
  const size_t used =
      t.used.fetch_add(writer.unreported, std::memory_order_relaxed) + writer.unreported;
  writer.unreported = 0;
  // Half full, or three quarters for a large table: its growth writes tens
  // of MiB of fresh memory (on a first pass over 40 MB with cl100k, 32 MiB,
  // a tenth of the call where the host hands out memory on first touch),
  // while lookups at that load read a second slot's line only a little more
  // often (repeated text about 3% slower).
  const size_t slots = t.mask + 1;
  if (used * (slots < kLargeTable ? 2 : 4) > slots * (slots < kLargeTable ? 1 : 3) &&
      slots < largest_)
    grow(t);
}

// One encoder at a time grows the table. The larger table is the one in use
// before the copy starts, so the others insert into it meanwhile (an entry
// of the copy that another encoder placed first is found there and not
// placed twice); their lookups miss the entries not copied yet and merge
// those once more. (Copying first and switching after, every entry other
// encoders placed during the copy was lost, and the full old table refused
// some: with 8 threads a first pass over CJK text lost a third of its long
// pretokens that way.) The table is zeroed memory that the copy and the
// inserts write as they go.
//
// No other encoder grows the larger table while this one copies, so when
// this one is slow (descheduled, or faulting in the new table's pages) the
// others may fill the larger table far past half, and the copy then finds no
// room for some entries within the probe limit. Those are not dropped: the
// copy goes on into a larger table still, made the one in use at once, and
// copies every table since `full` into it (an entry already there is found
// and not counted twice). Only at the largest size does an entry the copy
// finds no room for stay behind.
void SharedPretokenCache::grow(Table& full) {
  if (growing_.exchange(true, std::memory_order_acquire)) return;
  Table* into = &full;
  bool complete = current_.load(std::memory_order_acquire) != &full;
  while (!complete && into->mask + 1 < largest_) {
    const size_t size = into->mask + 1;
    const size_t next = std::min(size < fourfold_below_ ? size * 4 : size * 2, largest_);
    Table* bigger = new_table(next);
    if (!bigger) break;
    bigger->older = into;
    current_.store(bigger, std::memory_order_release);
    into = bigger;
    // The table just replaced first: it holds the most entries.
    complete = true;
    size_t copied = 0;
    for (Table* from = bigger->older;; from = from->older) {
      for (size_t i = 0; i <= from->mask; ++i) {
        const Entry& e = from->slots[i];
        if (state_of(e).load(std::memory_order_acquire) != kReady) continue;
        const uint64_t hash = is_long(e.key) ? uint32_t(e.key.w1) : ShortKeyPolicy::hash(e.key);
        const Placed placed = place(
            *bigger, hash, e.key, [&](const Entry& f) { return f.key == e.key; }, e.count, e.ids);
        copied += placed == Placed::kNew;
        complete &= placed != Placed::kNoRoom;
      }
      if (from == &full) break;
    }
    bigger->used.fetch_add(copied, std::memory_order_relaxed);
  }
  growing_.store(false, std::memory_order_release);
}

uint32_t* SharedPretokenCache::ids_room(size_t n, Writer& writer) {
  n = (n + kIdGroup - 1) / kIdGroup * kIdGroup;
  if (size_t(writer.end - writer.next) < n) {
    const size_t bytes = std::max(block_bytes(writer.blocks), sizeof(Block) + n * sizeof(uint32_t));
    const size_t capacity = (bytes - sizeof(Block)) / sizeof(uint32_t) / kIdGroup * kIdGroup;
    auto* block = static_cast<Block*>(allocate_zeroed(bytes));
    if (!block) return nullptr;
    ++writer.blocks;
    block->bytes = bytes;
    block->older = blocks_.load(std::memory_order_relaxed);
    while (!blocks_.compare_exchange_weak(block->older, block, std::memory_order_release,
                                          std::memory_order_relaxed)) {
    }
    writer.next = reinterpret_cast<uint32_t*>(block + 1);
    writer.end = writer.next + capacity;
  }
  uint32_t* room = writer.next;
  writer.next += n;
  return room;
}

size_t SharedPretokenCache::entries() const {
  const Table& t = *current_.load(std::memory_order_acquire);
  size_t n = 0;
  for (size_t i = 0; i <= t.mask; ++i)
    n += state_of(t.slots[i]).load(std::memory_order_acquire) == kReady;
  return n;
}

} // namespace tessark::bpe
