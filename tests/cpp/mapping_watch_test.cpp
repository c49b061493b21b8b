// A mapped file truncated underneath: the reads past its new end give zeros
// instead of SIGBUS, the file says it lost pages, and streams over it fail
// naming it; more files than there are watch slots are read instead of
// mapped, with the same bytes.
#include "bpe_train/word_count.hpp"
#include "input/file_source.hpp"

#include "input_fixtures.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tessark::input {
namespace {

using testing::TempDir;

constexpr size_t kPage = 4096;

std::string pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = char('a' + i % 26);
  return text;
}

TEST(MappingWatch, TruncatedMappingReadsZerosAndSaysSo) {
  TempDir dir;
  const std::string text = pattern(16 * kPage);
  const std::string path = dir.write("big.txt", text);
  auto file = LoadedFile::map(path);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->is_mapped());
  EXPECT_FALSE(file->lost_pages());
  ASSERT_EQ(::truncate(path.c_str(), 3 * kPage + 10), 0);
  const std::string_view bytes = file->bytes();
  // The kept pages read as the file; every page past its end reads as zeros.
  EXPECT_EQ(bytes.substr(0, 3 * kPage + 10), std::string_view(text).substr(0, 3 * kPage + 10));
  EXPECT_EQ(bytes.substr(4 * kPage), std::string(12 * kPage, '\0'));
  EXPECT_TRUE(file->lost_pages());
  EXPECT_EQ(shrunk_file_error(path).message(),
            path + ": the file shrank while it was read (changed by another process)");

  // A file mapped afterwards in the same slot starts clean.
  file = LoadedFile{};
  auto again = LoadedFile::map(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->bytes(), std::string_view(text).substr(0, 3 * kPage + 10));
  EXPECT_FALSE(again->lost_pages());
}

TEST(MappingWatch, StreamOverTruncatedFileFailsNamingIt) {
  TempDir dir;
  const std::string path = dir.write("big.txt", pattern(64 * kPage));
  auto stream = open_stream(path, Compression::None);
  ASSERT_TRUE(stream.has_value());
  std::string block(kPage, '\0');
  ASSERT_EQ(*(*stream)->read(block), kPage);
  ASSERT_EQ(::truncate(path.c_str(), 2 * kPage), 0);
  Result<size_t> n = size_t(1);
  while (n && *n > 0) n = (*stream)->read(block);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(),
            path + ": the file shrank while it was read (changed by another process)");
  EXPECT_EQ(n.error().kind(), ErrorKind::OS);
}

// Counting keeps keys inside the mapping; a file truncated after it was
// counted but before the keys are read is reported by whoever reads them.
TEST(MappingWatch, CountsOfAFileTruncatedAfterCountingSayItChanged) {
  TempDir dir;
  std::string text;
  for (size_t n = 0; text.size() < 16 * kPage; ++n) text += " word" + std::to_string(n);
  const std::string path = dir.write("words.txt", text);
  Reporter quiet;
  for (const bpe_train::TrainInput& input :
       {bpe_train::TrainInput(bpe_train::PathInput{path}),
        bpe_train::TrainInput(bpe_train::FilesInput{{path}, DocumentFormat{}})}) {
    auto counts = bpe_train::count_words(input, {.separator = std::string_view()}, quiet);
    ASSERT_TRUE(counts.has_value());
    ASSERT_TRUE(counts->unchanged().has_value());
    ASSERT_EQ(::truncate(path.c_str(), kPage), 0);
    size_t spaces = 0; // reading the keys, as training does
    for (const auto& [word, count] : counts->counts)
      spaces += size_t(std::count(word.begin(), word.end(), ' '));
    EXPECT_LT(spaces, counts->counts.size());
    auto unchanged = counts->unchanged();
    ASSERT_FALSE(unchanged.has_value());
    EXPECT_EQ(unchanged.error().message(),
              path + ": the file shrank while it was read (changed by another process)");
    counts = Result<bpe_train::WordCounts>(bpe_train::WordCounts{});
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    dir.write("words.txt", text);
  }
}

TEST(MappingWatch, FilesPastTheWatchSlotsAreReadWhole) {
  TempDir dir;
  const std::string path = dir.write("small.txt", "small file\n");
  std::vector<LoadedFile> files;
  size_t read_whole = 0;
  for (int i = 0; i < 4200; ++i) {
    auto file = LoadedFile::map(path);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->bytes(), "small file\n");
    read_whole += !file->is_mapped();
    files.push_back(std::move(*file));
  }
  EXPECT_GE(read_whole, 4200u - 4096u);
  files.clear();
  auto file = LoadedFile::map(path);
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->is_mapped());
}

} // namespace
} // namespace tessark::input
