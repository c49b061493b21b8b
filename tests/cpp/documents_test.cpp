// Separator documents and buffer cutting: the documents of a buffer never
// depend on how many ranges it was cut into, also for separators that can
// overlap themselves.
#include "input/documents.hpp"

#include "input/jsonl.hpp"
#include "input_fixtures.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tessark::input {
namespace {

// The pairs from next() are offsets into the whole `buffer`, not into the range, so the text is
// cut from `buffer` even when `start` is above 0.
std::vector<std::string> documents(std::string_view buffer, std::string_view sep, size_t start,
                                   size_t end) {
  SeparatorDocuments docs(buffer, sep, start, end);
  std::vector<std::string> out;
  while (auto d = docs.next()) out.emplace_back(buffer.substr(d->first, d->second - d->first));
  return out;
}

// Reads each range of split_at_separators on its own and joins the results. The ranges have to
// tile the buffer: each starts where the one before ended and the last ends at the buffer's size,
// so no byte is skipped or read twice.
std::vector<std::string> split_documents(std::string_view buffer, std::string_view sep, size_t n) {
  std::vector<std::string> out;
  size_t expected = 0;
  for (auto [a, b] : split_at_separators(buffer, sep, n)) {
    EXPECT_EQ(a, expected);
    expected = b;
    for (auto& d : documents(buffer, sep, a, b)) out.push_back(d);
  }
  // Also fails when a buffer that is not empty gives no ranges at all.
  EXPECT_EQ(expected, buffer.size());
  return out;
}

TEST(SeparatorDocuments, Cases) {
  const std::string eot = "<|endoftext|>";
  // Matches are taken from the left without overlap, and empty pieces are dropped: in "xabababay"
  // the separator "aba" is found at 1 and then at 5, which leaves "x", "b" and "y". An empty
  // separator makes the buffer one document, or none if the buffer is empty.
  struct Case {
    std::string buffer, sep;
    std::vector<std::string> expected;
  } cases[] = {
      {eot + "a" + eot + eot + "b" + eot, eot, {"a", "b"}},
      {eot, eot, {}},
      {"", eot, {}},
      {"", "", {}},
      {"abc", "", {"abc"}},
      {"abc", eot, {"abc"}},
      {"a\n\nb\n\n", "\n\n", {"a", "b"}},
      {"AB\n\n\nCD", "\n\n", {"AB", "\nCD"}},
      {"xabababay", "aba", {"x", "b", "y"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(documents(c.buffer, c.sep, 0, c.buffer.size()), c.expected) << c.buffer;
    // Seven ranges are more than "abc" has bytes, so counts too large for the buffer are tried as
    // well.
    for (size_t n : {1, 2, 3, 7}) EXPECT_EQ(split_documents(c.buffer, c.sep, n), c.expected);
  }
}

TEST(SeparatorDocuments, CutsNeverDependOnThreadCount) {
  std::mt19937_64 rng(42);
  const char* seps[] = {"\n\n", "aba", "aa", "<|endoftext|>", "abab", "\n"};
  for (int k = 0; k < 3000; ++k) {
    const std::string sep = seps[rng() % std::size(seps)];
    std::string buffer;
    const size_t len = rng() % 200;
    for (size_t i = 0; i < len; ++i) {
      const unsigned r = rng() % 6;
      // A third of the steps add a whole separator. The single characters include "a", "b" and the
      // line feed, so they can complete or extend a separator beside them and make more places
      // where a cut could go wrong.
      buffer += r < 2 ? sep : std::string(1, "ab\nxy"[rng() % 5]);
    }
    const auto reference = documents(buffer, sep, 0, buffer.size());
    for (size_t n = 2; n < 12; ++n) ASSERT_EQ(split_documents(buffer, sep, n), reference) << buffer;
  }
}

std::vector<std::string> stream_documents(ByteStream& stream, std::string_view sep, size_t block,
                                          std::string* error = nullptr) {
  StreamSeparatorDocuments docs(stream, sep, block);
  std::vector<std::string> out;
  for (;;) {
    auto d = docs.next();
    if (!d) {
      if (error) *error = d.error().message();
      // After an error the next call has to succeed with no document; value() would throw if it
      // failed again.
      EXPECT_FALSE(docs.next().value().has_value()) << "an error ends the documents";
      return out;
    }
    if (!*d) return out;
    out.emplace_back(**d);
  }
}

// Unlike split_at_separators, file_ranges leaves the separators between its ranges out, so the
// gaps are checked here.
std::vector<std::string> range_documents(std::string_view buffer, std::string_view sep,
                                         size_t chunk) {
  std::vector<std::string> out;
  size_t previous_end = 0;
  for (auto [a, b] : file_ranges(buffer, DocumentFormat::text(std::string(sep)), chunk)) {
    EXPECT_LE(previous_end, a);
    // Between two ranges lies exactly one separator occurrence.
    if (a > 0) {
      // A first range that starts above 0 is compared against a `previous_end` of 0: the buffer
      // must then open with one separator.
      EXPECT_EQ(buffer.substr(previous_end, a - previous_end), sep);
    }
    previous_end = b;
    for (auto& d : documents(buffer, sep, a, b)) out.push_back(d);
  }
  // The last range reaches the end, or stops at a final occurrence.
  if (previous_end != buffer.size()) {
    // Without any range `previous_end` is still 0, so the whole buffer must be a single separator.
    EXPECT_EQ(buffer.substr(previous_end), sep);
  }
  return out;
}

TEST(StreamSeparatorDocuments, Cases) {
  const std::string eot = "<|endoftext|>";
  struct Case {
    std::string buffer, sep;
    std::vector<std::string> expected;
  } cases[] = {
      {eot + "a" + eot + eot + "b" + eot, eot, {"a", "b"}},
      {eot, eot, {}},
      {"", eot, {}},
      {"", "", {}},
      {"abc", "", {"abc"}},
      {"xabababay", "aba", {"x", "b", "y"}},
  };
  for (const Case& c : cases) {
    // The 13-byte "<|endoftext|>" does not fit in the small blocks, so it has to be recognized
    // across block borders.
    for (size_t block : {1, 2, 5, 1 << 16}) {
      auto stream = memory_stream(c.buffer);
      EXPECT_EQ(stream_documents(*stream, c.sep, block), c.expected) << c.buffer << " " << block;
    }
  }
}

// Random buffers through every reader: the whole buffer, ranges cut at
// random chunk sizes, and streams read in random pieces, with separators
// that overlap themselves and ones that cannot.
TEST(StreamSeparatorDocuments, RandomBuffersReadTheSameEveryWay) {
  std::mt19937_64 rng(7);
  // The variable only has to be set, even to an empty value, to get the long run.
  const int rounds = std::getenv("TESSARK_STRESS") ? 200000 : 4000;
  for (int k = 0; k < rounds; ++k) {
    std::string sep;
    switch (rng() % 4) {
    case 0: sep = std::string(1 + rng() % 3, "ab\n"[rng() % 3]); break; // aa, \n\n\n: overlaps
    case 1: sep = "<|endoftext|>"; break;
    case 2: sep = rng() % 2 ? "aba" : "abab"; break;
    default:
      // `n` can start at 0, which leaves the separator empty and a buffer with any text a single
      // document.
      for (size_t n = rng() % 4; n > 0; --n) sep += "ab\n"[rng() % 3];
    }
    std::string buffer;
    const size_t len = rng() % 300;
    for (size_t i = 0; i < len; ++i)
      buffer += rng() % 4 == 0 ? sep : std::string(1, "ab\nxy"[rng() % 5]);
    const auto reference = documents(buffer, sep, 0, buffer.size());
    testing::ChoppyStream stream(buffer, rng(), 1 + rng() % 40);
    ASSERT_EQ(stream_documents(stream, sep, 1 + rng() % 50), reference) << buffer << "|" << sep;
    // An empty separator has no occurrences that range_documents could check between ranges. The
    // chunk size can be 0 here.
    if (!sep.empty()) {
      ASSERT_EQ(range_documents(buffer, sep, rng() % 60), reference) << buffer << "|" << sep;
    }
  }
}

TEST(StreamSeparatorDocuments, CompressedStreamsAndTheirErrors) {
  testing::TempDir dir;
  testing::RandomText random(3);
  std::string buffer;
  for (int i = 0; i < 2000; ++i) buffer += random.document(random.pick(300)) + "<|endoftext|>";
  const auto reference = documents(buffer, "<|endoftext|>", 0, buffer.size());
  const std::string gz = testing::gzip(buffer), zst = testing::zstd(buffer);
  for (const std::string& path : {dir.write("a.gz", gz), dir.write("a.zst", zst)}) {
    auto stream = open_stream(path, detect_path_kind(path).compression);
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(stream_documents(**stream, "<|endoftext|>", 1 << 16), reference);
  }
  // Decode errors end the documents with an error naming the file; the
  // document being assembled is not returned.
  for (const std::string& sep : {std::string("<|endoftext|>"), std::string()}) {
    for (const std::string& path : {dir.write("cut.gz", gz.substr(0, gz.size() / 2)),
                                    dir.write("cut.zst", zst.substr(0, zst.size() / 2))}) {
      auto stream = open_stream(path, detect_path_kind(path).compression);
      ASSERT_TRUE(stream.has_value());
      std::string error;
      const auto partial = stream_documents(**stream, sep, 1 << 16, &error);
      EXPECT_TRUE(error.starts_with(path + ": ")) << error;
      // Without a separator the whole stream is one document, which the error cuts off, so none
      // may be returned. Otherwise half of the compressed bytes may give at most half of the
      // documents.
      EXPECT_LT(partial.size(), sep.empty() ? 1 : reference.size() / 2 + 1);
      for (size_t i = 0; i < partial.size(); ++i) EXPECT_EQ(partial[i], reference[i]);
    }
  }
}

} // namespace
} // namespace tessark::input
