// Parallel encoding internals: the chunk size rule, grouping and fragment
// cutting, reassembly, the worker pool's slot discipline, and the batch and file drivers against
// encoding each document alone.
#include "encode/bpe_batch.hpp"
#include "encode/chunks.hpp"
#include "encode/driver.hpp"
#include "encode/page_buffer.hpp"
#include "encode/sentencepiece_batch.hpp"
#include "encode/worker_pool.hpp"
#include "input/jsonl.hpp"
#include "input_fixtures.hpp"
#include "load_tokenizer/hf_sentencepiece.hpp"
#include "load_tokenizer/rank_file.hpp"
#include "random_text.hpp"
#include "test_data.hpp"
#include "token_rows.hpp"

#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>

#include <atomic>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessark::encode {
namespace {

using testing::RandomText;
using testing::TempDir;

// Copies the ids out so that gtest can compare and print them as a plain vector. The braces pick
// the iterator-pair constructor, because pointers do not convert to uint32_t, and an empty buffer
// gives an empty range.
std::vector<uint32_t> to_vector(const PageBuffer<uint32_t>& buffer) {
  return {buffer.data(), buffer.data() + buffer.size()};
}

using testing::rows_of;

// Returns nullopt both when there is no data directory and when the rank file does not load. The
// tests that call it turn either case into a skip.
std::optional<bpe::Tokenizer> r50k() {
  const auto dir = testing::data_dir();
  if (!dir) return std::nullopt;
  auto tokenizer = load::load_rank_file(*dir / "tokenizers" / "r50k_base.tiktoken");
  if (!tokenizer) return std::nullopt;
  return std::move(*tokenizer);
}

// A byte-level tokenizer whose ids are the bytes, plus added tokens.
bpe::Tokenizer bytes_tokenizer(const std::vector<std::string>& added = {}) {
  std::vector<std::string> ranks;
  // The id of a rank is its position, so the one-byte string holding byte b gets id b. The
  // explicit length of 1 keeps byte 0 as a real one-character string.
  for (int b = 0; b < 256; ++b) ranks.emplace_back(1, char(b));
  auto tokenizer = bpe::Tokenizer::from_ranks(std::move(ranks));
  EXPECT_TRUE(tokenizer.has_value());
  // Added tokens continue right after the 256 bytes: {"<x y>", "a b c"} become ids 256 and 257. An
  // id of 256 or more in a row therefore shows that an added token was recognised whole.
  for (size_t i = 0; i < added.size(); ++i)
    EXPECT_TRUE(tokenizer->add_special_token(added[i], bpe::TokenId(256 + i)).has_value());
  return std::move(*tokenizer);
}

// Builds the reference rows the batch and stream tests compare against: one worker copy encodes
// the documents in order, with no chunks, pool or threads involved.
std::vector<std::vector<uint32_t>> one_by_one(const bpe::Tokenizer& main,
                                              std::span<const std::string_view> documents) {
  bpe::Tokenizer alone = main.worker_copy();
  std::vector<std::vector<uint32_t>> rows;
  for (const std::string_view document : documents) {
    // The reference from emplace_back() is used only during this call, so a later reallocation of
    // rows cannot leave it dangling.
    alone.encode_document(document, rows.emplace_back());
  }
  return rows;
}

// The expected values follow total / (16 * threads), never below kMinChunkBytes. With 2 threads
// the divisor is 32, so 32 * kMinChunkBytes - 1 still lands on the floor while 64 * kMinChunkBytes
// gives twice the floor. With 8 threads the divisor is 128.
TEST(ChunkSize, RuleAndFloor) {
  struct Case {
    size_t total, threads, expected;
  };
  const Case cases[] = {
      {0, 2, kMinChunkBytes},
      {kMinChunkBytes * 32 - 1, 2, kMinChunkBytes},
      {kMinChunkBytes * 64, 2, kMinChunkBytes * 2},
      {size_t(1) << 34, 8, (size_t(1) << 34) / 128},
      {size_t(1) << 30, 0, (size_t(1) << 30) / 16}, // no thread count: one thread
  };
  for (const Case& c : cases) EXPECT_EQ(chunk_size(c.total, c.threads), c.expected) << c.total;
}

TEST(MakeWorkChunks, GroupsWholeDocumentsUntilTheyReachTheChunkSize) {
  // The lengths are picked around a chunk size of 100: a alone is too short, a and b together
  // overshoot, c hits it exactly, and d is exactly twice the size, the longest a document can be
  // without being cut.
  const std::string a(40, 'a'), b(70, 'b'), c(100, 'c'), d(200, 'd');
  const std::vector<std::string_view> docs = {a, b, c, "", d, a};
  // An empty set is not the same as nullptr: a non-null pointer allows long documents to be cut
  // into fragments, while nullptr turns cutting off.
  const pretok::SpacedTokens none;
  // chunk size 100: a+b = 110 >= 100, c = 100, "" + d (200 <= 2 * 100) = 200, a rest.
  const std::vector<WorkChunk> expected = {DocumentsChunk{0, 2}, DocumentsChunk{2, 1},
                                           DocumentsChunk{3, 2}, DocumentsChunk{5, 1}};
  EXPECT_EQ(make_work_chunks(docs, 100, &none), expected);
  // Without fragments (SentencePiece) the same documents group the same way.
  EXPECT_EQ(make_work_chunks(docs, 100, nullptr), expected);
  // No documents means no chunks at all, not one empty chunk.
  EXPECT_TRUE(make_work_chunks({}, 100, &none).empty());
}

TEST(MakeWorkChunks, CutsLongDocumentsAtSafeSplitPoints) {
  // Words of 4 letters and a space: a safe split point at every space that
  // follows a letter and precedes one.
  std::string text;
  while (text.size() < 1000) text += "abcd ";
  // The loop stops at exactly 1000 bytes, so the text is 1003 long. Its spaces sit at offsets 4,
  // 9, 14 and so on, which makes 104 the first one at or after 100.
  text += "end";
  // Short documents on both sides check that a long document closes the group before it, and that
  // the document after it starts a new group instead of joining the last fragment.
  const std::string small(30, 'x');
  const std::vector<std::string_view> docs = {small, text, small};
  const pretok::SpacedTokens none;
  const std::vector<WorkChunk> chunks = make_work_chunks(docs, 100, &none);
  // Two short documents plus at least two fragments. Without this bound the loop below could pass
  // on a text that was never cut.
  ASSERT_GE(chunks.size(), 4u);
  EXPECT_EQ(chunks.front(), (WorkChunk(DocumentsChunk{0, 1})));
  EXPECT_EQ(chunks.back(), (WorkChunk(DocumentsChunk{2, 1})));
  // Tracks where the next fragment must begin. Together with the check after the loop that the
  // last end is the text size, this proves that the fragments cover the document with no gap and
  // no overlap.
  size_t expected_start = 0;
  for (size_t i = 1; i + 1 < chunks.size(); ++i) {
    const auto& f = std::get<FragmentChunk>(chunks[i]);
    EXPECT_EQ(f.document, 1u);
    EXPECT_EQ(f.start, expected_start);
    // One fragment alone opens the row of the document. The later ones must be marked as
    // continuations, or the document would come out as several rows.
    EXPECT_EQ(f.is_first, i == 1);
    // The last fragment is exempt: it takes whatever remains, which may be under 100 bytes, and it
    // ends at the end of the text and not at a space.
    if (i + 2 < chunks.size()) {
      EXPECT_GE(f.end - f.start, 100u);
      // The byte at the cut belongs to the next fragment, so a space stays in front of the word
      // that follows it.
      EXPECT_EQ(text[f.end], ' ');
    }
    expected_start = f.end;
  }
  EXPECT_EQ(expected_start, text.size());
  // Without fragments the long document stays whole.
  for (const WorkChunk& chunk : make_work_chunks(docs, 100, nullptr))
    EXPECT_TRUE(std::holds_alternative<DocumentsChunk>(chunk));
}

TEST(MakeWorkChunks, DocumentWithoutSafeSplitPointIsOneFragment) {
  // 201 bytes is one more than twice the chunk size, the shortest length that is considered for
  // cutting.
  const std::string text(2 * 100 + 1, 'z'); // no space at all
  const std::vector<std::string_view> docs = {text};
  const pretok::SpacedTokens none;
  // The result is a FragmentChunk spanning the whole text, not a DocumentsChunk: the length alone
  // decides the kind, even when no cut is found.
  const std::vector<WorkChunk> expected = {FragmentChunk{0, 0, text.size(), true}};
  EXPECT_EQ(make_work_chunks(docs, 100, &none), expected);
}

TEST(MakeWorkChunks, NeverCutsInsideAnAddedTokenWithASpace) {
  // The first safe split point at or after 100 would be the space inside
  // "<x y>" (a letter before it, a letter after it).
  std::string text(95, 'a');
  // Offsets: the 95 letters are followed by a space at 95, "aa" at 96, "<x" at 98 and the inner
  // space at 100. The first position where a cut is wanted is thus exactly the one that would
  // split the token.
  text += " aa<x y>bb";
  while (text.size() < 400) text += " word";
  pretok::SpacedTokens spaced;
  spaced.add("<x y>");
  const std::vector<std::string_view> docs = {text};
  const auto chunks = make_work_chunks(docs, 100, &spaced);
  // At least one cut must still happen. Otherwise the loop below would pass simply because the
  // text was left whole.
  ASSERT_GE(chunks.size(), 2u);
  const size_t inside = text.find("<x y>") + 2;
  // std::get throws if a chunk is not a fragment, so this line also checks that the document was
  // cut and not grouped.
  for (const WorkChunk& chunk : chunks) EXPECT_NE(std::get<FragmentChunk>(chunk).start, inside);
  // Without the added token the cut falls exactly there.
  const pretok::SpacedTokens none;
  // The control case: it proves that the text really offers a cut at offset 100, so the check
  // above passes because of the added token and not by luck.
  EXPECT_EQ(std::get<FragmentChunk>(make_work_chunks(docs, 100, &none)[1]).start, inside);
}

// What one chunk delivers: its ids in one run and the number of ids per row, so the counts add up
// to tokens.size(). In a continuation the first count belongs to the last row of the chunks before
// it.
struct FakeChunk {
  std::vector<uint32_t> tokens;
  std::vector<int64_t> counts;
  bool continuation = false;
};

// Runs the chunks through an assembler, beginning and completing them in
// the given orders (each a permutation of the chunk indexes; a chunk is
// begun before it completes).
Result<TokenRows> assemble(const std::vector<FakeChunk>& chunks, std::vector<size_t> begin_order,
                           std::vector<size_t> complete_order, size_t* direct = nullptr) {
  RowAssembler rows(chunks.size(), 4);
  std::vector<bool> begun(chunks.size());
  // A sink exists only once begin() has been called for its chunk, hence the optional. Several can
  // be open at the same time when the two orders differ.
  std::vector<std::optional<ChunkSink>> sinks(chunks.size());
  size_t b = 0;
  for (const size_t k : complete_order) {
    // Begins chunks in begin_order until k is among them. With begin order {0, 1} and completion
    // order {1, 0}, k = 1 begins chunk 0 and then chunk 1, so chunk 0 is still open when chunk 1
    // completes. The index b cannot run past the end, because k occurs somewhere in the
    // permutation.
    while (!begun[k]) {
      const size_t j = begin_order[b++];
      begun[j] = true;
      sinks[j].emplace(rows.begin(j, 3, chunks[j].continuation));
    }
    // The sink is filled just before its chunk completes, so a chunk begun earlier may stay empty
    // while later ones finish.
    sinks[k]->tokens.append(chunks[k].tokens.data(), chunks[k].tokens.size());
    sinks[k]->counts.insert(sinks[k]->counts.end(), chunks[k].counts.begin(),
                            chunks[k].counts.end());
    rows.complete(k);
  }
  // Read before finish() hands the result over. It counts the chunks whose ids went straight into
  // the output.
  if (direct) *direct = rows.direct_chunks();
  return rows.finish();
}

TEST(RowAssembler, ConcatenatesInOrderWhateverTheCompletionOrder) {
  const std::vector<FakeChunk> chunks = {
      {{1, 2, 3}, {2, 0, 1}},
      {{4, 5}, {2}},    // first fragment of a document
      {{6}, {1}, true}, // its continuation
      {{}, {0}, true},  // an empty continuation
      {{}, {}},         // a chunk without documents
      {{7, 8, 9}, {3}},
      {std::vector<uint32_t>(5000, 42), {5000}}, // grows past the estimate
  };
  std::vector<size_t> order(chunks.size());
  std::iota(order.begin(), order.end(), 0);
  std::vector<uint32_t> expected = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  expected.insert(expected.end(), 5000, 42);
  // A fixed seed gives the same shuffles on each run with a given standard library, so a failing
  // round can be repeated.
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    std::vector<size_t> begin = order, complete = order;
    // Round 0 keeps both orders sorted, which is the case the direct count is checked for. The
    // other 199 rounds shuffle beginning and completion independently.
    if (round > 0) {
      std::shuffle(begin.begin(), begin.end(), rng);
      std::shuffle(complete.begin(), complete.end(), rng);
    }
    size_t direct = 0;
    auto rows = assemble(chunks, begin, complete, &direct);
    ASSERT_TRUE(rows.has_value());
    // The 3 in fourth place is 2 + 1 + 0, the first fragment and its two continuations merged into
    // one row. The chunk without documents adds no row, while the document with zero ids in the
    // first chunk keeps its 0.
    EXPECT_EQ(rows->counts, (std::vector<int64_t>{2, 0, 1, 3, 3, 5000}));
    EXPECT_EQ(to_vector(rows->tokens), expected);
    if (round == 0) {
      EXPECT_EQ(direct, chunks.size()); // in order: every chunk straight in
    }
  }
}

TEST(RowAssembler, ContinuationBeforeAnyDocumentIsAnError) {
  // Chunk 0 claims to continue a row, but nothing comes before it. Chunk 1 completes first and
  // does own a document, which must not hide the error: chunk order counts, not completion order.
  auto rows = assemble({{{1}, {1}, true}, {{2}, {1}}}, {0, 1}, {1, 0});
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().message(), "continuation fragment before any document");
  // Zero chunks is a valid input and finishes with an empty result instead of an error.
  RowAssembler none(0, 0);
  auto empty = none.finish();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->counts.empty() && empty->tokens.empty());
}

TEST(RowAssembler, ChunksFromManyThreads) {
  std::vector<FakeChunk> chunks;
  std::vector<uint32_t> expected;
  std::vector<int64_t> expected_counts;
  std::mt19937 rng(7);
  for (int k = 0; k < 300; ++k) {
    FakeChunk chunk;
    // Lengths run from 0 to 2999, so chunks differ widely in how long they take and tend to
    // complete out of order.
    chunk.tokens.resize(rng() % 3000);
    for (uint32_t& t : chunk.tokens) t = uint32_t(rng());
    chunk.counts = {int64_t(chunk.tokens.size())};
    // The expected ids are collected here in chunk order, on one thread, before any parallel work
    // starts.
    expected.insert(expected.end(), chunk.tokens.begin(), chunk.tokens.end());
    expected_counts.push_back(int64_t(chunk.tokens.size()));
    chunks.push_back(std::move(chunk));
  }
  RowAssembler rows(chunks.size(), 100);
  // The callback may run on several threads at once. It reads its own entry of chunks and shares
  // nothing but the assembler, which has to cope with concurrent begin() and complete() calls.
  auto done = run_chunks(chunks.size(), [&](size_t k) -> Result<void> {
    const ChunkSink sink = rows.begin(k, 10, false);
    // Ids are pushed one at a time, the way an encoder produces them, so a sink has to grow while
    // other chunks are being written.
    for (const uint32_t t : chunks[k].tokens) sink.tokens.push_back(t);
    sink.counts.push_back(chunks[k].counts[0]);
    rows.complete(k);
    return {};
  });
  ASSERT_TRUE(done.has_value());
  auto result = rows.finish();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->counts, expected_counts);
  EXPECT_EQ(to_vector(result->tokens), expected);
}

TEST(RunChunks, LowestFailingChunkWins) {
  for (const size_t n : {size_t(1), size_t(64)}) {
    // Atomic because the callbacks may run in parallel.
    std::atomic<size_t> ran{0};
    auto done = run_chunks(n, [&](size_t k) -> Result<void> {
      ++ran;
      // With 64 chunks the failing ones are 5, 12, 19 and so on up to 61, plus the last, 63.
      // Several may fail in the same run, yet the reported error must be that of chunk 5. With one
      // chunk, chunk 0 is also the last and fails.
      if (k % 7 == 5 || k + 1 == n) return fail("chunk " + std::to_string(k), ErrorKind::Value);
      return {};
    });
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), n == 1 ? "chunk 0" : "chunk 5");
    // An upper bound and not an equality: after a failure the remaining chunks may be skipped, but
    // no chunk may run twice.
    EXPECT_LE(ran.load(), n);
  }
}

TEST(PageBuffer, GrowsKeepsContentsAndReleases) {
  PageBuffer<uint32_t> buffer;
  // Even a buffer that holds nothing gives a non-null pointer, so callers can pass data() on with
  // a size of 0.
  EXPECT_NE(buffer.data(), nullptr);
  std::vector<uint32_t> expected;
  for (uint32_t i = 0; i < 300000; ++i) {
    // The multiplication wraps modulo 2^32. Since the factor is odd, different i give different
    // values, so an element lost or moved while growing shows up in the comparison.
    buffer.push_back(i * 2654435761u);
    expected.push_back(i * 2654435761u);
  }
  EXPECT_EQ(to_vector(buffer), expected);
  PageBuffer<uint32_t> moved = std::move(buffer);
  // Reading the moved-from buffer is intended: a move must leave it empty and must not let it
  // share the memory.
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(moved.size(), expected.size());
  // Release gives up the memory itself, not just the contents, so the capacity drops to 0 as well.
  moved.release();
  EXPECT_EQ(moved.size(), 0u);
  EXPECT_EQ(moved.capacity(), 0u);
}

// A mapping given back is handed out again, cut or grown to the size asked
// for, its pages already written (no fresh page faults the second time).
TEST(PageBuffer, ReleasedMappingsAreReused) {
  constexpr size_t kIds = size_t(1) << 20; // 4 MiB
  PageBuffer<uint32_t> first;
  first.reserve(kIds);
  for (size_t i = 0; i < kIds; ++i) first.push_back(uint32_t(i));
  // Kept only to compare addresses after the release; it is never dereferenced.
  const uint32_t* address = first.data();
  first.release();
  PageBuffer<uint32_t> smaller;
  smaller.reserve(kIds * 3 / 4); // the same mapping, cut
  EXPECT_EQ(smaller.data(), address);
  // The capacity is exactly the 786432 ids asked for, which shows that the 4 MiB mapping was cut
  // down to 3 MiB and not handed out whole.
  EXPECT_EQ(smaller.capacity(), kIds * 3 / 4);
  smaller.release();
  PageBuffer<uint32_t> larger;
  larger.reserve(kIds * 2, pages::Backing::Populated); // the same pages, grown
  // The address is not compared here, because growing a mapping may move it.
  EXPECT_NE(larger.data(), nullptr);
  // Writes all of the 8 MiB, so both the reused pages and the grown part must be usable.
  for (size_t i = 0; i < kIds * 2; ++i) larger.push_back(uint32_t(i) * 3);
  EXPECT_EQ(larger.data()[kIds * 2 - 1], uint32_t(kIds * 2 - 1) * 3);
  // Far smaller requests do not cut a large kept mapping.
  const uint32_t* large_address = larger.data();
  larger.release();
  PageBuffer<uint32_t> tiny;
  // 1000 ids are 4000 bytes. Serving them from the kept 8 MiB mapping would waste it, and the next
  // large request would need a new one.
  tiny.reserve(1000);
  EXPECT_NE(tiny.data(), large_address);
  PageBuffer<uint32_t> again;
  // The same size as the buffer released above, so the mapping that the tiny request left alone
  // comes back at its old address.
  again.reserve(kIds * 2);
  EXPECT_EQ(again.data(), large_address);
}

// Stands in for a worker: id tells which make() call produced it, and uses shows whether its state
// survived from one holder to the next.
struct Counter {
  int id;
  int uses = 0;
};

TEST(WorkerPool, FailedHolderGetsAFreshWorkerNextTime) {
  WorkerPool<Counter> pool;
  // A single slot makes the calls below meet the same worker, so reuse and replacement can be read
  // off id and uses.
  pool.create_with(1);
  int made = 0;
  auto make = [&] { return Counter{++made}; };
  EXPECT_EQ(pool.with_worker(make, [](Counter& c) { return ++c.uses; }), 1);
  EXPECT_EQ(pool.with_worker(make, [](Counter& c) { return ++c.uses; }), 2); // kept
  EXPECT_THROW(pool.with_worker(make,
                                [](Counter& c) -> int {
                                  c.uses = -100; // left half-updated
                                  throw std::runtime_error("boom");
                                }),
               std::runtime_error);
  // Not wedged, and the half-updated worker is gone.
  EXPECT_EQ(pool.with_worker(make, [](Counter& c) { return c.id * 1000 + ++c.uses; }), 2001);
  EXPECT_EQ(made, 2);
  // A failing make() marks the slot too and does not wedge it.
  WorkerPool<Counter> other;
  other.create_with(1);
  EXPECT_THROW(
      other.with_worker([]() -> Counter { throw std::bad_alloc(); }, [](Counter&) { return 0; }),
      std::bad_alloc);
  // The id is 3 because make still counts on from the first pool. The make() that threw did not
  // touch that counter.
  EXPECT_EQ(other.with_worker(make, [](Counter& c) { return c.id; }), 3);
}

TEST(WorkerPool, AWorkerIsNeverUsedByTwoHoldersAtOnce) {
  WorkerPool<Counter> pool;
  pool.create_with(3);
  std::atomic<int> made{0};
  // Ids start at 0 and at most three are expected. The 16 entries leave room, so a pool that makes
  // a few too many still indexes within bounds and fails in the checks below.
  std::vector<std::atomic<int>> busy(16);
  std::atomic<bool> overlap{false};
  oneapi::tbb::parallel_for(0, 2000, [&](int) {
    pool.with_worker([&] { return Counter{made++}; },
                     [&](Counter& c) {
                       // fetch_add returns the value before the increment, so anything but 0 means
                       // that another holder is using the same worker right now.
                       if (busy[size_t(c.id)].fetch_add(1) != 0) overlap = true;
                       // Volatile keeps the compiler from removing the loop, whose only job is to
                       // hold the worker long enough for an overlap to become visible.
                       volatile int spin = 0;
                       for (int i = 0; i < 200; ++i) spin = spin + i;
                       busy[size_t(c.id)].fetch_sub(1);
                     });
  });
  EXPECT_FALSE(overlap.load());
  // Fewer than 3 is fine: workers are made on demand, and a machine with few threads may never
  // need them all.
  EXPECT_LE(made.load(), 3);
  EXPECT_EQ(pool.workers(), size_t(made.load()));
}

// Callers outside the pool never wait: with the only slot held, a caller
// gets a spare, which is kept and reused, and dropped when its user throws
// (or never made when making it throws).
TEST(WorkerPool, IdleWorkerIsASpareWhenEverySlotIsHeld) {
  WorkerPool<Counter> pool;
  pool.create_with(1);
  int made = 0;
  auto make = [&] { return Counter{++made}; };
  auto id_of = [](Counter& c) { return c.id; };
  EXPECT_EQ(pool.with_idle_worker(make, id_of), 1); // the free slot
  // Holding the only slot for the whole lambda forces the calls inside it onto spares. They are
  // nested on one thread, so the outcome does not depend on timing.
  pool.with_worker(make, [&](Counter& held) {
    EXPECT_EQ(held.id, 1);
    EXPECT_EQ(pool.with_idle_worker(make, id_of), 2); // a new spare
    EXPECT_EQ(pool.with_idle_worker(make, id_of), 2); // the same spare again
    pool.with_idle_worker(make, [&](Counter& spare) {
      EXPECT_EQ(spare.id, 2);
      EXPECT_EQ(pool.with_idle_worker(make, id_of), 3); // spare 2 is in use
    });
    // Workers 2 and 3 have both been handed back by now, and both are kept.
    EXPECT_EQ(pool.spares(), 2u);
    EXPECT_THROW(
        pool.with_idle_worker(make, [](Counter&) -> int { throw std::runtime_error("x"); }),
        std::runtime_error);
    EXPECT_EQ(pool.spares(), 1u); // the spare that threw is gone
    // A spare that cannot be made leaves the one in use to come back.
    pool.with_idle_worker(make, [&](Counter&) {
      EXPECT_THROW(
          pool.with_idle_worker([]() -> Counter { throw std::runtime_error("make"); }, id_of),
          std::runtime_error);
    });
    EXPECT_EQ(pool.spares(), 1u);
    return 0;
  });
  // Workers 1, 2 and 3 are all that were made: the throwing callback ran on an existing spare, and
  // the throwing make did not increment the counter.
  EXPECT_EQ(made, 3);
}

TEST(WorkerPool, IdleWorkersAreNeverShared) {
  WorkerPool<Counter> pool;
  // Two slots for eight threads, so up to six callers at a time need a spare.
  pool.create_with(2);
  std::atomic<int> made{0};
  std::vector<std::atomic<int>> busy(64);
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        pool.with_idle_worker([&] { return Counter{made++}; },
                              [&](Counter& c) {
                                if (busy[size_t(c.id)].fetch_add(1) != 0) overlap = true;
                                // Yielding while the worker is held invites another thread to run
                                // and take the same worker, if the pool would allow it.
                                std::this_thread::yield();
                                busy[size_t(c.id)].fetch_sub(1);
                              });
      }
    });
  }
  // The counters are checked only after all threads have ended. Joining also keeps the locals
  // captured by reference alive long enough.
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_LE(made.load(), 8); // never more workers than callers at once
  // No callback throws here, so each worker made must still be in a slot or among the spares.
  EXPECT_EQ(pool.workers() + pool.spares(), size_t(made.load()));
}

// Batch encoding with small chunks (many groups and fragments) gives the
// ids of each document encoded alone.
TEST(EncodeBatch, SmallChunksMatchDocumentsEncodedAlone) {
  auto tokenizer = r50k();
  if (!tokenizer) GTEST_SKIP() << "reference data not found (TESSARK_DATA_DIR)";
  RandomText random(20240601);
  std::vector<std::string> texts;
  for (int i = 0; i < 60; ++i) texts.push_back(random.document(random.pick(3000)));
  std::string english;
  while (english.size() < 20000) english += "The quick brown fox jumps over 12 lazy dogs. ";
  texts.push_back(english);
  // A text without any space has no safe split point, so it goes through as a single fragment even
  // though it is far longer than the small chunk sizes.
  texts.push_back(std::string(5000, 'q'));
  // The views point into texts, so nothing may be added to texts from here on.
  std::vector<std::string_view> docs(texts.begin(), texts.end());
  const auto expected = one_by_one(*tokenizer, docs);
  // One pool serves all three sizes, so later rounds run on workers already used in earlier ones.
  // Leftover state in a worker would change the ids.
  BpeWorkerPool pool;
  for (const size_t size : {size_t(64), size_t(1000), size_t(0)}) {
    auto rows = encode_batch(*tokenizer, pool, docs, size);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows_of(*rows), expected) << "chunk size " << size;
  }
  EXPECT_LE(pool.workers(), pool.slots());
}

TEST(EncodeBatch, AddedTokensWithSpacesSurviveFragmentBoundaries) {
  // Ordinary text becomes byte ids below 256, so a cut inside "<x y>" would yield five byte ids
  // where the reference has the single id 256.
  const bpe::Tokenizer tokenizer = bytes_tokenizer({"<x y>", "a b c"});
  std::string text;
  std::mt19937 rng(99);
  while (text.size() < 50000) {
    // Half of the draws, 2 and 3, add a plain word. That mixes spaces where a cut is fine with
    // spaces inside added tokens.
    switch (rng() % 4) {
    case 0: text += " <x y>"; break;
    case 1: text += "a b c "; break;
    default: text += " word"; break;
    }
  }
  std::vector<std::string_view> docs = {text};
  const auto expected = one_by_one(tokenizer, docs);
  BpeWorkerPool pool;
  // All sizes are tiny next to 50000 bytes, so each run cuts the document at many places, and
  // differing sizes move the cuts.
  for (const size_t size : {size_t(7), size_t(50), size_t(333)}) {
    auto rows = encode_batch(tokenizer, pool, docs, size);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows_of(*rows), expected) << "chunk size " << size;
  }
}

TEST(EncodeBatch, SameRowsWithOneThread) {
  auto tokenizer = r50k();
  if (!tokenizer) GTEST_SKIP() << "reference data not found (TESSARK_DATA_DIR)";
  RandomText random(5);
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) texts.push_back(random.document(2000));
  std::vector<std::string_view> docs(texts.begin(), texts.end());
  BpeWorkerPool pool;
  auto many = encode_batch(*tokenizer, pool, docs, 300);
  ASSERT_TRUE(many.has_value());
  // The limit applies from here to the end of the scope, so the unrestricted run has to come
  // first.
  oneapi::tbb::global_control one(oneapi::tbb::global_control::max_allowed_parallelism, 1);
  // A fresh pool, so that no worker from the first run takes part in the second.
  BpeWorkerPool single;
  auto alone = encode_batch(*tokenizer, single, docs, 300);
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(rows_of(*many), rows_of(*alone));
}

class EncodeFiles : public ::testing::Test {
protected:
  TempDir dir;
  BpeWorkerPool pool;
  // With ids equal to bytes, the expected rows can be written down directly as the text of each
  // document.
  bpe::Tokenizer tokenizer = bytes_tokenizer();

  std::vector<std::vector<uint32_t>> rows(const std::vector<std::string>& paths,
                                          const input::DocumentFormat& format, size_t chunk) {
    auto result = encode_files(tokenizer, pool, paths, format, chunk);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful result. ASSERT cannot be used here, because it needs a function that returns
    // void.
    EXPECT_TRUE(result.has_value()) << result.error().message();
    // On failure the caller gets no rows, so its comparison fails too, instead of reading a result
    // that is not there.
    return result ? rows_of(*result) : std::vector<std::vector<uint32_t>>{};
  }
  static std::vector<uint32_t> ids(std::string_view text) {
    // The cast to uint8_t makes bytes of 0x80 and above become 128 to 255. A signed char would
    // turn them into huge uint32_t values.
    return {reinterpret_cast<const uint8_t*>(text.data()),
            reinterpret_cast<const uint8_t*>(text.data()) + text.size()};
  }
};

TEST_F(EncodeFiles, RowsFollowTheFormatWhateverTheChunkSize) {
  // Covers blank lines ended by \n and by \r\n, which give no row, a record with an empty text,
  // which gives an empty row, and a last record without a newline.
  const std::string jsonl = dir.write(
      "a.jsonl",
      "{\"text\": \"one\"}\n\n{\"text\": \"two\"}\r\n\r\n{\"text\": \"\"}\n{\"text\": \"x\"}");
  const std::string text = dir.write("b.txt", "a||b||||c|||d");
  const std::string empty = dir.write("c.txt", "");
  for (const size_t chunk : {size_t(1), size_t(5), size_t(0)}) {
    EXPECT_EQ(rows({jsonl, jsonl}, input::DocumentFormat::jsonl(), chunk),
              (std::vector<std::vector<uint32_t>>{ids("one"), ids("two"), ids(""), ids("x"),
                                                  ids("one"), ids("two"), ids(""), ids("x")}));
    // Separators are matched from the left: "||||" leaves an empty piece, which is dropped, and
    // "|||" leaves its third bar on "|d". The empty file adds no row here, whereas without a
    // separator it counts as one empty document.
    EXPECT_EQ(rows({text, empty}, input::DocumentFormat::text("||"), chunk),
              (std::vector<std::vector<uint32_t>>{ids("a"), ids("b"), ids("c"), ids("|d")}));
    EXPECT_EQ(
        rows({text, empty, text}, input::DocumentFormat::text(), chunk),
        (std::vector<std::vector<uint32_t>>{ids("a||b||||c|||d"), ids(""), ids("a||b||||c|||d")}));
    EXPECT_EQ(rows({empty, text}, input::DocumentFormat::text(""), chunk),
              (std::vector<std::vector<uint32_t>>{ids(""), ids("a||b||||c|||d")}));
  }
}

TEST_F(EncodeFiles, BadRecordNamesFileAndLineWhicheverChunkHoldsIt) {
  std::string contents;
  for (int line = 1; line <= 20; ++line)
    contents += line == 10 ? "{\"txt\": \"oops\"}\n"
                           : "{\"text\": \"line " + std::to_string(line) + "\"}\n";
  const std::string good = dir.write("good.jsonl", "{\"text\": \"fine\"}\n");
  const std::string bad = dir.write("bad.jsonl", contents);
  // Size 40 holds about two records of 19 bytes, so the bad one sits well inside the file's chunks
  // and its line number has to account for the lines in earlier ones.
  for (const size_t chunk : {size_t(1), size_t(40), size_t(0)}) {
    auto result = encode_files(tokenizer, pool, {good, bad}, input::DocumentFormat::jsonl(), chunk);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Value);
    EXPECT_EQ(result.error().message(), bad + ": line 10: the record has no key \"text\"");
  }
}

TEST_F(EncodeFiles, LoadFailureIsAnOSError) {
  const std::string good = dir.write("good.txt", "text");
  std::string compressed = testing::zstd(std::string(100000, 'z'));
  // Half a zstd frame cannot be decompressed completely, so the failure comes from loading the
  // file and not from encoding its contents.
  compressed.resize(compressed.size() / 2);
  const std::string truncated = dir.write("cut.txt.zst", compressed);
  auto result = encode_files(tokenizer, pool, {good, truncated}, input::DocumentFormat::text(), 0);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::OS);
  EXPECT_TRUE(result.error().message().starts_with(truncated + ": ")) << result.error().message();
}

// A small SentencePiece model: byte tokens, a few characters and merges,
// Metaspace prepending "▁" to every segment.
bpe::SentencePieceBPE small_sentencepiece() {
  const std::string m = "\xE2\x96\x81";
  hf::TokenizerJson json;
  json.model.byte_fallback = true;
  auto add = [&](const std::string& token) {
    // The id is the vocabulary size before the insertion, so ids are dense and follow the order of
    // the add() calls: "<unk>" is 0, the byte tokens are 1 to 256 and the Metaspace mark is 257.
    json.model.vocab.emplace_back(token, uint32_t(json.model.vocab.size()));
  };
  add("<unk>");
  for (int b = 0; b < 256; ++b) {
    // "<0x41>" and its like take 6 characters plus the terminator, which fits in 8.
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    add(name);
  }
  add(m);
  for (const char* c : {"a", "b", "c"}) add(c);
  // Order matters, since earlier merges have priority and the third needs the results of the first
  // two. "abc" with its mark goes from four symbols to "▁a" + "b" + "c", then "▁a" + "bc", then
  // the single token "▁abc", id 263.
  const std::pair<std::string, std::string> merges[] = {{m, "a"}, {"b", "c"}, {m + "a", "bc"}};
  for (const auto& [l, r] : merges) {
    add(l + r);
    json.model.merges.emplace_back(l, r);
  }
  hf::PreTokenizerJson metaspace;
  metaspace.type = "Metaspace";
  metaspace.replacement = m;
  metaspace.prepend_scheme = "always";
  json.pre_tokenizer = metaspace;
  auto model = hf::build_sentencepiece(json);
  EXPECT_TRUE(model.has_value()) << model.error().report();
  return std::move(*model);
}

TEST(SentencePieceBatch, RowsEqualDocumentsEncodedAloneWithFreshContexts) {
  const bpe::SentencePieceBPE model = small_sentencepiece();
  RandomText random(77);
  std::vector<std::string> texts;
  for (int i = 0; i < 50; ++i) texts.push_back(random.document(random.pick(2000)));
  texts.push_back("abc abc  aabbcc");
  texts.push_back(std::string(3000, 'a')); // longer than twice the chunk size: stays whole
  std::vector<std::string_view> docs(texts.begin(), texts.end());
  std::vector<std::vector<uint32_t>> expected;
  for (const std::string_view doc : docs) {
    // A new context per document, so nothing remembered from an earlier text can influence the
    // reference rows.
    bpe::SpEncodeContext context;
    model.encode_document(context, doc, expected.emplace_back());
  }
  for (const size_t size : {size_t(100), size_t(0)}) {
    auto rows = encode_batch(model, docs, size);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows_of(*rows), expected);
  }
}

TEST(SentencePieceBatch, FirstInvalidDocumentIsAValueError) {
  const bpe::SentencePieceBPE model = small_sentencepiece();
  // The second document ends after two bytes of a three-byte character that starts at index 2. The
  // third is invalid as well, at index 0, but the earlier document must win whichever is looked at
  // first.
  const std::vector<std::string_view> docs = {"abc", "ab\xe2\x82", "\xff"};
  auto rows = encode_batch(model, docs);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().kind(), ErrorKind::Value);
  EXPECT_EQ(rows.error().message(),
            "invalid UTF-8 in document: incomplete utf-8 byte sequence from index 2");
}

TEST(SentencePieceBatch, FileDocumentsAreCheckedForUtf8) {
  const bpe::SentencePieceBPE model = small_sentencepiece();
  TempDir dir;
  const std::string good = dir.write("good.txt", "abc|cab");
  // The literal is split because a hex escape takes all hex digits that follow: "\xffb" would be
  // read as one overlong escape, not as the byte 0xFF and a b.
  const std::string bad = dir.write("bad.txt", "abc|a\xff"
                                               "b|c");
  auto fine = encode_files(model, {good, good}, input::DocumentFormat::text("|"), 0);
  ASSERT_TRUE(fine.has_value());
  // Two pieces per file, and the file is given twice.
  EXPECT_EQ(fine->counts.size(), 4u);
  for (const auto& format : {input::DocumentFormat::text("|"), input::DocumentFormat::text()}) {
    for (const size_t chunk : {size_t(1), size_t(0)}) {
      auto rows = encode_files(model, {good, bad}, format, chunk);
      ASSERT_FALSE(rows.has_value());
      EXPECT_EQ(rows.error().kind(), ErrorKind::Value);
      // The index is left out of the comparison because it depends on the format: the bad byte is
      // at 1 within the piece "a\xffb" but at 5 within the whole file.
      EXPECT_TRUE(rows.error().message().starts_with(
          "invalid UTF-8 in document: invalid utf-8 sequence of 1 bytes from index "))
          << rows.error().message();
    }
  }
}

// The rows of `docs` given to `stream` one at a time.
Result<TokenRows> streamed(DocumentStream& stream, std::span<const std::string_view> docs) {
  // Nothing is checked after add(): a failure in any document is reported by finish().
  for (const std::string_view doc : docs) stream.add(doc);
  return stream.finish();
}

// Documents that arrive one at a time give the rows of the whole batch, for
// both engines, whatever the chunk size (many groups and fragments, or one
// chunk on the calling thread) and the number of threads.
TEST(DocumentStream, RowsEqualDocumentsEncodedAlone) {
  const bpe::Tokenizer tokenizer = bytes_tokenizer({"<x y>"});
  const bpe::SentencePieceBPE model = small_sentencepiece();
  RandomText random(4711);
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) texts.push_back(random.document(random.pick(1500)));
  std::string spaced;
  while (spaced.size() < 6000) spaced += " <x y> words and more words";
  texts.push_back(spaced);
  // An empty document at the very end must still give its own empty row.
  texts.emplace_back();
  std::vector<std::string_view> docs(texts.begin(), texts.end());
  const auto expected = one_by_one(tokenizer, docs);
  // The two engines have different vocabularies, so each needs its own reference rows.
  std::vector<std::vector<uint32_t>> expected_sp;
  for (const std::string_view doc : docs) {
    bpe::SpEncodeContext context;
    model.encode_document(context, doc, expected_sp.emplace_back());
  }
  size_t bytes = 0;
  for (const std::string_view doc : docs) bytes += doc.size();
  // Guards the task check below: only while the total stays under the minimum chunk size does the
  // default size put all documents into one chunk.
  ASSERT_LT(bytes, kMinChunkBytes);
  for (const int threads : {0, 1}) {
    // Optional, so the run with 0 sets no limit. The control lives for one pass of the loop and is
    // lifted at its end.
    std::optional<oneapi::tbb::global_control> limit;
    if (threads) limit.emplace(oneapi::tbb::global_control::max_allowed_parallelism, threads);
    BpeWorkerPool pool;
    for (const size_t size : {size_t(50), size_t(2000), size_t(0)}) {
      const auto bpe_stream = stream_batch(tokenizer, pool, docs.size(), bytes, nullptr, size);
      auto rows = streamed(*bpe_stream, docs);
      ASSERT_TRUE(rows.has_value()) << rows.error().message();
      EXPECT_EQ(rows_of(*rows), expected) << "chunk size " << size;
      // The default size takes them as one chunk, on the caller.
      EXPECT_EQ(bpe_stream->tasks_started() == 0, size == 0) << size;
      const auto sp_stream = stream_batch(model, docs.size(), bytes, nullptr, size);
      auto sp_rows = streamed(*sp_stream, docs);
      ASSERT_TRUE(sp_rows.has_value()) << sp_rows.error().message();
      EXPECT_EQ(rows_of(*sp_rows), expected_sp) << "chunk size " << size;
    }
  }
}

// The first document in order holding a disallowed token names the error,
// whichever chunk fails first; a stream abandoned halfway (the caller could
// not convert a document) starts nothing more and the pool stays usable.
TEST(DocumentStream, ErrorsAndAbandon) {
  const bpe::Tokenizer tokenizer = bytes_tokenizer({"<|x|>"});
  // With these two sets an added token found in a text is an error instead of an id.
  auto specials =
      tokenizer.specials_for({bpe::SpecialTokenNames::none(), bpe::SpecialTokenNames::every()});
  ASSERT_TRUE(specials.has_value());
  std::vector<std::string> texts(400, std::string(300, 'w'));
  // Two documents offend, far enough apart to land in different chunks, so the later one may well
  // fail first.
  texts[123] += "<|x|>";
  texts[321] += "<|x|>";
  std::vector<std::string_view> docs(texts.begin(), texts.end());
  BpeWorkerPool pool;
  // Which chunk fails first depends on scheduling, so a single run could name the right document
  // by chance.
  for (int round = 0; round < 20; ++round) {
    // The specials stay owned by the local result above, which outlives the stream. The stream
    // gets a bare pointer.
    const auto stream = stream_batch(tokenizer, pool, docs.size(), 0, specials->get(), 500);
    auto rows = streamed(*stream, docs);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().kind(), ErrorKind::Value);
    EXPECT_TRUE(rows.error().message().starts_with("document 123: ")) << rows.error().message();
  }
  // Without specials the text "<|x|>" is no error, so this stream and the next can use the same
  // documents, including 123 and 321.
  const auto abandoned = stream_batch(tokenizer, pool, docs.size(), 0, nullptr, 500);
  // Stops at half of the 400 documents announced, while chunks from the first half may still be
  // running.
  for (size_t i = 0; i < 200; ++i) abandoned->add(docs[i]);
  abandoned->abandon();
  // Uses the pool of the abandoned stream on purpose: workers it still held, or left in a bad
  // state, would show up as wrong rows here.
  const auto stream = stream_batch(tokenizer, pool, docs.size(), 0, nullptr, 500);
  auto rows = streamed(*stream, docs);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows_of(*rows), one_by_one(tokenizer, docs));
}

} // namespace
} // namespace tessark::encode
