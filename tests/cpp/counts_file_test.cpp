// Counts files: normalizing (sort, sum, drop zeros), the byte layout with the
// split's name, version 1 files read as r50k's, and every damaged form
// refused as a ValueError rather than read or crashed on.
#include "bpe_train/counts_file.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <string>

namespace tessark::bpe_train {
namespace {

TEST(CountsFile, NormalizeSortsSumsAndDropsZeros) {
  CountEntries entries = {{"b", 2}, {"a", 1}, {"b", 3}, {"c", 0}, {"a", 4}};
  ASSERT_TRUE(normalize_counts(entries));
  EXPECT_EQ(entries, (CountEntries{{"a", 5}, {"b", 5}}));
  CountEntries overflow = {{"a", UINT64_MAX}, {"a", 1}};
  auto result = normalize_counts(overflow);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Value);
}

TEST(CountsFile, RoundTripAndLayout) {
  const CountEntries entries = {{std::string("\0\xff", 2), 1}, {" the", 300}, {"x", UINT64_MAX}};
  const std::string file = counts_file_contents(entries, "o200k");
  EXPECT_EQ(file.substr(0, 22), std::string("TSKC\2\0\0\0\5o200k\3\0\0\0\0\0\0\0", 22));
  // " the" with count 300: length 4, the bytes, then 300 as varint (0xAC 0x02).
  EXPECT_NE(file.find(std::string("\4 the\xac\2", 7)), std::string::npos);
  auto back = parse_counts_file(file);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->entries, entries);
  EXPECT_EQ(back->split, "o200k");
  auto empty = parse_counts_file(counts_file_contents({}, "r50k"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
}

// Version 1 (no split name) is what every earlier build wrote, all of it
// counted with r50k.
TEST(CountsFile, VersionOneReadsAsR50k) {
  std::string v1 = std::string("TSKC\1\0\0\0\1\0\0\0\0\0\0\0", 16) + "\2ab\5";
  const uint32_t crc =
      uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(v1.data()), uInt(v1.size())));
  for (int shift = 0; shift < 32; shift += 8) v1 += char(crc >> shift & 0xff);
  auto file = parse_counts_file(v1);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->split, "r50k");
  EXPECT_EQ(file->entries, (CountEntries{{"ab", 5}}));
}

TEST(CountsFile, EveryCutAndEveryFlippedBitIsRefused) {
  const std::string file = counts_file_contents({{"ab", 3}, {"cd", 7}, {"e", 1}}, "qwen2");
  for (size_t end = 0; end < file.size(); ++end) {
    auto cut = parse_counts_file(file.substr(0, end));
    ASSERT_FALSE(cut) << end;
    EXPECT_EQ(cut.error().kind(), ErrorKind::Value);
  }
  for (size_t at = 0; at < file.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string flipped = file;
      flipped[at] = char(flipped[at] ^ (1 << bit));
      EXPECT_FALSE(parse_counts_file(flipped)) << at << " " << bit;
    }
  }
}

// The streaming writer (entry count written in place, checksum combined
// over buffers flushed at 1 MiB) gives the bytes of the whole-file writer,
// for no entries, a few, and enough for several flushes.
TEST(CountsFile, StreamedFileEqualsTheWholeFile) {
  const std::string path = ::testing::TempDir() + "streamed.tskc";
  for (const size_t n : {size_t(0), size_t(3), size_t(150000)}) {
    CountEntries entries;
    for (size_t k = 0; k < n; ++k)
      entries.emplace_back("piece" + std::to_string(1000000 + k), k * 7919 + 1);
    auto writer = CountsFileWriter::create(path, "qwen3_5");
    ASSERT_TRUE(writer) << writer.error().message();
    for (const auto& [piece, count] : entries) ASSERT_TRUE(writer->add(piece, count));
    ASSERT_TRUE(writer->finish());
    auto written = file::read_file(path);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, counts_file_contents(entries, "qwen3_5")) << n << " entries";
    // Read back one at a time.
    auto cursor = CountsCursor::open(*written);
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->split(), "qwen3_5");
    size_t k = 0;
    for (auto entry = cursor->next(); entry && *entry; entry = cursor->next(), ++k)
      ASSERT_EQ(std::pair((*entry)->first, (*entry)->second),
                std::pair(std::string_view(entries[k].first), entries[k].second));
    EXPECT_EQ(k, n);
  }
  std::remove(path.c_str());
}

} // namespace
} // namespace tessark::bpe_train
