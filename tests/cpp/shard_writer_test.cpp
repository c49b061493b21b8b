// The shard writer's stop flag, resume and settings in every shard format:
// a run stopped between windows keeps the groups it finished (listed in a
// manifest that is not complete) and leaves nothing of the group it was in,
// and a rerun resumes, keeping the files of intact groups and redoing a group
// whose file was cut short; a rerun under another special-token setting or
// shard format keeps nothing. The files of each format hold what their
// layout says (a Megatron index decoded field by field), and settings a
// format cannot hold are refused before anything is written.
#include "encode/shard_writer.hpp"

#include "encode/megatron_index.hpp"
#include "encode/npy_file.hpp"
#include "encode/shard_files.hpp"
#include "input_fixtures.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace tessark::encode {
namespace {

using testing::TempDir;

// One id per JSON Lines record of the window.
Result<TokenRows> one_id_per_record(const FileWindow& window) {
  // Returns one token and one count per record, so the sum of counts equals the number of tokens.
  TokenRows rows;
  for (size_t f = 0; f < window.files.size(); ++f) {
    const auto [begin, end] = window.ranges[f];
    // A range holds byte offsets into the whole file, so a window may cover only part of it and
    // the view is cut to that part.
    const std::string_view bytes = window.files[f].bytes().substr(begin, end - begin);
    // Records are counted by their newline, so a last line without one would be missed; the corpus
    // ends every record with a newline.
    for (size_t k = 0, n = size_t(std::count(bytes.begin(), bytes.end(), '\n')); k < n; ++k) {
      rows.tokens.push_back(7);
      rows.counts.push_back(1);
    }
  }
  return rows;
}

// The record on line k of its file (from 0) as k % 5 ids k, k + 1, ...:
// documents of differing lengths, empty ones among them, that do not depend
// on where windows start.
Result<TokenRows> growing_rows(const FileWindow& window) {
  TokenRows rows;
  for (size_t f = 0; f < window.files.size(); ++f) {
    const auto [begin, end] = window.ranges[f];
    const std::string_view bytes = window.files[f].bytes().substr(begin, end - begin);
    // lines_before is the number of the range's first record within its file, so k carries on from
    // one window to the next instead of restarting at 0.
    uint32_t k = uint32_t(window.lines_before[f]);
    for (size_t n = size_t(std::count(bytes.begin(), bytes.end(), '\n')); n > 0; --n, ++k) {
      for (uint32_t i = 0; i < k % 5; ++i) rows.tokens.push_back(k + i);
      rows.counts.push_back(k % 5);
    }
  }
  return rows;
}

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, which
// the callers' size checks then catch.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads a T in the machine's byte order and moves `at` past it. The copy through memcpy is needed
// because fields may sit at unaligned offsets, such as 9 in the Megatron index. Nothing here
// checks the length, so callers assert the size of `bytes` first.
template <class T> T read_at(const std::string& bytes, size_t& at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof(T));
  at += sizeof(T);
  return value;
}

// The input files and a run ready to be passed to write_shards; each test changes only the
// settings it is about. files() throws if the output folder does not exist, so call it after a run
// that wrote something.
struct Corpus {
  TempDir dir;
  std::vector<std::string> paths;
  ShardRun run;

  // Three files of 40 records, one group each, several windows each.
  Corpus() {
    for (int k = 0; k < 3; ++k) {
      std::string lines;
      // A record is 21 bytes with its newline, so a file has 840 bytes, well over the 100 of
      // window_bytes below.
      for (int i = 0; i < 40; ++i) lines += "{\"text\": \"document\"}\n";
      paths.push_back(dir.write("part" + std::to_string(k) + ".jsonl", lines));
    }
    run.out_dir = dir.path("out");
    run.format = input::DocumentFormat::jsonl();
    run.settings.vocab_size = 10;
    // uint16 is an id type that all three shard formats accept, so the tests over every format can
    // share it.
    run.settings.dtype = ElementType::UInt16;
    run.settings.eos = 9;
    // The eos counts towards this limit: with one id per record, a document takes 2 tokens and
    // eight of them reach 16.
    run.settings.shard_tokens = 16;
    // One byte is less than any input file, so no two files share a group.
    run.settings.group_bytes = 1;
    run.window_bytes = 100;
  }

  // Name -> (inode, mtime) of the files in the output folder.
  std::map<std::string, std::pair<ino_t, int64_t>> files() const {
    std::map<std::string, std::pair<ino_t, int64_t>> out;
    for (const auto& entry : std::filesystem::directory_iterator(run.out_dir)) {
      struct stat info;
      ::stat(entry.path().c_str(), &info);
      // A file replaced by a new one changes its inode, and one rewritten in place changes its
      // modification time, so an equal pair means the file was left alone. Seconds are widened to
      // 64 bits before the multiplication to nanoseconds.
      out[entry.path().filename().string()] = {
          info.st_ino, int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
    }
    return out;
  }
};

class EveryShardFormat : public ::testing::TestWithParam<ShardFormat> {};

INSTANTIATE_TEST_SUITE_P(Formats, EveryShardFormat,
                         ::testing::Values(ShardFormat::Npy, ShardFormat::Megatron,
                                           ShardFormat::Flat),
                         [](const auto& info) {
                           // GoogleTest builds the test name from this, and allows only letters,
                           // digits and underscores in it.
                           return std::string(shard_format_name(info.param));
                         });

TEST_P(EveryShardFormat, StopBetweenWindowsKeepsTheGroupsDone) {
  Corpus corpus;
  corpus.run.settings.format = GetParam();
  std::atomic<bool> stop{false};
  corpus.run.stop = &stop;
  const WindowEncoder stop_in_group_1 = [&](const FileWindow& window) {
    // The flag goes up while the first window of the second file is being encoded, and that window
    // still returns its rows. The stop must therefore come from write_shards reading the flag, not
    // from an encoder error.
    if (window.paths.front() == corpus.paths[1]) stop = true;
    return one_id_per_record(window);
  };
  auto stopped = write_shards(corpus.paths, corpus.run, stop_in_group_1, silent_reporter());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), stopped_error().message());

  const std::optional<ShardManifest> manifest = read_manifest(corpus.run.out_dir);
  ASSERT_TRUE(manifest);
  EXPECT_FALSE(manifest->complete);
  ASSERT_EQ(manifest->groups.size(), 1u);
  EXPECT_EQ(manifest->groups[0].group, 0u);
  const auto kept = corpus.files();
  // A shard or temporary file of group 1 left behind would fail this name check.
  for (const auto& [name, identity] : kept)
    EXPECT_TRUE(name == kManifestName || name.starts_with("shard-00000-")) << name;
  // More than two files means the manifest and at least one shard's pair of ids and bounds.
  EXPECT_GT(kept.size(), 2u);

  // A rerun resumes: group 0 kept as it is, the others written.
  corpus.run.stop = nullptr;
  auto done = write_shards(corpus.paths, corpus.run, one_id_per_record, silent_reporter());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->complete);
  EXPECT_EQ(done->groups.size(), 3u);
  EXPECT_EQ(done->settings.format, GetParam());
  const auto after = corpus.files();
  // The manifest is left out because the rerun rewrites it as complete. at() throws if a kept file
  // has vanished, which also fails the test.
  for (const auto& [name, identity] : kept)
    if (name != kManifestName) {
      EXPECT_EQ(after.at(name), identity) << name;
    }
}

TEST(ShardWriter, AnotherSpecialTokenSettingRedoesEveryGroup) {
  Corpus corpus;
  ASSERT_TRUE(write_shards(corpus.paths, corpus.run, one_id_per_record, silent_reporter()));
  const auto first = corpus.files();
  const std::optional<ShardManifest> manifest = read_manifest(corpus.run.out_dir);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->settings.special_tokens, ShardSettings::ordinary_text());

  // The encoder ignores this setting and returns the same ids as before, so only the comparison of
  // settings can cause the files to be written again.
  corpus.run.settings.special_tokens.allowed = bpe::SpecialTokenNames::every();
  auto again = write_shards(corpus.paths, corpus.run, one_id_per_record, silent_reporter());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(read_manifest(corpus.run.out_dir)->settings.special_tokens.allowed,
            bpe::SpecialTokenNames::every());
  for (const auto& [name, identity] : corpus.files())
    if (name != kManifestName) {
      EXPECT_NE(first.at(name), identity) << name;
    }

  // The names round-trip through manifest.json, sorted.
  corpus.run.settings.special_tokens = {bpe::SpecialTokenNames::none(),
                                        {false, {"<|b|>", "<|a|>"}}};
  // Puts the names in sorted order, so the list read back can be compared with a fixed one.
  corpus.run.settings.special_tokens = corpus.run.settings.special_tokens.normalized();
  ASSERT_TRUE(write_shards(corpus.paths, corpus.run, one_id_per_record, silent_reporter()));
  const std::optional<ShardManifest> named = read_manifest(corpus.run.out_dir);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->settings.special_tokens.disallowed.names,
            (std::vector<std::string>{"<|a|>", "<|b|>"}));
  EXPECT_NE(manifest_json(*named).find("\"disallowed_special\": [\"<|a|>\", \"<|b|>\"]"),
            std::string::npos);
}

TEST_P(EveryShardFormat, ARerunKeepsIntactGroupsAndRedoesACutOne) {
  Corpus corpus;
  corpus.run.settings.format = GetParam();
  auto first = write_shards(corpus.paths, corpus.run, growing_rows, silent_reporter());
  ASSERT_TRUE(first) << first.error().message();
  const auto before = corpus.files();
  // Group 1's bounds file loses its last byte; group 2's ids gain one.
  const ShardEntry cut = first->groups[1].shards.front();
  const std::string bounds = corpus.run.out_dir + "/" + cut.offsets_file;
  std::filesystem::resize_file(bounds, std::filesystem::file_size(bounds) - 1);
  // The temporary stream is closed at the end of this statement, so the extra byte is on disk
  // before the rerun looks at the file.
  std::ofstream(corpus.run.out_dir + "/" + first->groups[2].shards.back().tokens_file,
                std::ios::app | std::ios::binary)
      << 'x';
  auto again = write_shards(corpus.paths, corpus.run, growing_rows, silent_reporter());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->groups.size(), 3u);
  for (const auto& [name, identity] : corpus.files()) {
    if (name == kManifestName) continue;
    if (name.starts_with("shard-00000-")) {
      EXPECT_EQ(before.at(name), identity) << name;
    } else {
      // This holds for every shard of groups 1 and 2, not just the damaged one: a group is kept or
      // redone as a whole.
      EXPECT_NE(before.at(name), identity) << name;
    }
  }
  // growing_rows depends only on line numbers, so a redone group must come out with the same shard
  // names and counts.
  for (size_t g = 0; g < 3; ++g)
    EXPECT_EQ(again->groups[g].shards, first->groups[g].shards) << "group " << g;
}

TEST_P(EveryShardFormat, FilesHoldTheirLayout) {
  Corpus corpus;
  corpus.run.settings.format = GetParam();
  // Both types are 4 bytes wide, so the checks below can read ids as uint32 in every format;
  // Megatron needs int32 because it has no uint32.
  corpus.run.settings.dtype =
      GetParam() == ShardFormat::Megatron ? ElementType::Int32 : ElementType::UInt32;
  auto done = write_shards(corpus.paths, corpus.run, growing_rows, silent_reporter());
  ASSERT_TRUE(done) << done.error().message();
  const ShardEntry& shard = done->groups[0].shards[0];
  // shard_file_names knows only the names, hence the zero counts.
  EXPECT_EQ(shard_file_names(GetParam(), "shard-00000-00000"),
            (ShardEntry{shard.tokens_file, shard.offsets_file, 0, 0}));
  // Documents of 0, 1, 2, 3, 4, 0, ... ids, each with eos 9, up to 16 tokens.
  const std::vector<int64_t> offsets = {0, 1, 3, 6, 10, 15, 16};
  ASSERT_EQ(shard.documents, offsets.size() - 1);
  ASSERT_EQ(shard.tokens, uint64_t(offsets.back()));
  const std::string ids = file_bytes(corpus.run.out_dir + "/" + shard.tokens_file);
  const std::string bounds = file_bytes(corpus.run.out_dir + "/" + shard.offsets_file);
  // Only the npy ids file starts with a header; in the other two formats the ids begin at byte 0.
  const size_t ids_at = GetParam() == ShardFormat::Npy ? kNpyHeaderBytes : 0;
  ASSERT_EQ(ids.size(), ids_at + 4 * shard.tokens);
  const std::vector<uint32_t> expected = {9, 1, 9, 2, 3, 9, 3, 4, 5, 9, 4, 5, 6, 7, 9, 9};
  for (size_t k = 0, at = ids_at; k < expected.size(); ++k)
    EXPECT_EQ(read_at<uint32_t>(ids, at), expected[k]) << k;
  if (GetParam() == ShardFormat::Npy) {
    EXPECT_EQ(ids.substr(0, kNpyHeaderBytes), npy_header(ElementType::UInt32, shard.tokens));
  }
  if (GetParam() != ShardFormat::Megatron) {
    // Npy and flat shards share this bounds file: one int64 more than there are documents, here 7
    // for 6, so that document k spans offsets k to k + 1.
    ASSERT_EQ(bounds.size(), kNpyHeaderBytes + 8 * offsets.size());
    EXPECT_EQ(bounds.substr(0, kNpyHeaderBytes), npy_header(ElementType::Int64, offsets.size()));
    for (size_t k = 0, at = kNpyHeaderBytes; k < offsets.size(); ++k)
      EXPECT_EQ(read_at<int64_t>(bounds, at), offsets[k]) << k;
    return;
  }
  const uint64_t n = shard.documents;
  // Magic, version, type code, number of sequences, number of document bounds, then the three
  // arrays. For 6 documents this is 34 + 24 + 48 + 56 = 162 bytes.
  ASSERT_EQ(bounds.size(), 9 + 8 + 1 + 8 + 8 + n * 4 + n * 8 + (n + 1) * 8);
  // The length is given because the magic ends in zero bytes, at which a plain C string would be
  // cut off.
  EXPECT_EQ(bounds.substr(0, 9), std::string("MMIDIDX\0\0", 9));
  // Each read moves `at` on, so the checks below must stay in the order of the fields.
  size_t at = 9;
  EXPECT_EQ(read_at<uint64_t>(bounds, at), 1u);
  EXPECT_EQ(read_at<uint8_t>(bounds, at), 4u); // int32
  EXPECT_EQ(read_at<uint64_t>(bounds, at), n);
  EXPECT_EQ(read_at<uint64_t>(bounds, at), n + 1);
  // Sizes are in tokens and include the eos: document 3 has 10 - 6 = 4.
  for (size_t k = 0; k < n; ++k)
    EXPECT_EQ(read_at<int32_t>(bounds, at), offsets[k + 1] - offsets[k]) << "size " << k;
  // Start positions are in bytes, not tokens: document 3 starts at token 6, so at byte 24.
  for (size_t k = 0; k < n; ++k) EXPECT_EQ(read_at<int64_t>(bounds, at), 4 * offsets[k]) << k;
  // Every document is a single sequence, so the document bounds are simply 0 to n.
  for (size_t k = 0; k <= n; ++k) EXPECT_EQ(read_at<int64_t>(bounds, at), int64_t(k)) << k;
}

TEST(ShardWriter, AnotherShardFormatLeavesNoFileOfTheFirst) {
  Corpus corpus;
  ASSERT_TRUE(write_shards(corpus.paths, corpus.run, growing_rows, silent_reporter()));
  corpus.run.settings.format = ShardFormat::Megatron;
  auto megatron = write_shards(corpus.paths, corpus.run, growing_rows, silent_reporter());
  ASSERT_TRUE(megatron) << megatron.error().message();
  // files() lists the manifest too, so it belongs in the expected names.
  std::vector<std::string> expected = {kManifestName};
  for (const GroupEntry& group : megatron->groups)
    for (const ShardEntry& shard : group.shards) {
      expected.push_back(shard.tokens_file);
      expected.push_back(shard.offsets_file);
    }
  std::ranges::sort(expected);
  std::vector<std::string> names;
  // The map iterates in name order, which matches the sorted list above.
  for (const auto& [name, identity] : corpus.files()) names.push_back(name);
  EXPECT_EQ(names, expected);
  const std::optional<ShardManifest> manifest = read_manifest(corpus.run.out_dir);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->settings.format, ShardFormat::Megatron);
  EXPECT_NE(manifest_json(*manifest).find("\"shard_format\": \"megatron\""), std::string::npos);
}

TEST(ShardWriter, SettingsAFormatCannotHoldAreRefusedBeforeAnyFile) {
  struct Case {
    ShardFormat format;
    ElementType dtype;
    std::optional<uint32_t> eos;
    uint64_t vocab_size;
    const char* message;
  };
  // Each row breaks one rule and keeps the others, so the message shows which check refused it. In
  // the last, 65537 tokens need id 65536, one more than uint16 can hold.
  const Case cases[] = {
      {ShardFormat::Megatron, ElementType::UInt32, 9, 10,
       "the megatron shard format has no uint32 ids (uint16 or int32)"},
      {ShardFormat::Flat, ElementType::UInt16, std::nullopt, 10,
       "the flat shard format needs eos (the token between documents)"},
      {ShardFormat::Npy, ElementType::UInt16, 9, 65537,
       "dtype uint16 cannot hold the ids of a vocabulary of 65537 tokens"},
  };
  for (const Case& c : cases) {
    // A new corpus for each case, so that the output folder of one cannot hide or cause a failure
    // in the next.
    Corpus corpus;
    corpus.run.settings.format = c.format;
    corpus.run.settings.dtype = c.dtype;
    corpus.run.settings.eos = c.eos;
    corpus.run.settings.vocab_size = c.vocab_size;
    auto refused = write_shards(corpus.paths, corpus.run, growing_rows, silent_reporter());
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Value);
    // Not even the folder may exist, so the settings have to be checked before it is created.
    EXPECT_FALSE(std::filesystem::exists(corpus.run.out_dir));
  }
}

} // namespace
} // namespace tessark::encode
