// The shard writer's stop flag and special-token setting: a run stopped
// between windows keeps the groups it finished (listed in a manifest that is
// not complete) and leaves nothing of the group it was in, and a rerun
// resumes; a rerun under another special-token setting keeps nothing.
#include "encode/shard_writer.hpp"

#include "input_fixtures.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tessark::encode {
namespace {

using testing::TempDir;

// One id per JSON Lines record of the window.
Result<TokenRows> one_id_per_record(const FileWindow& window) {
  TokenRows rows;
  for (size_t f = 0; f < window.files.size(); ++f) {
    const auto [begin, end] = window.ranges[f];
    const std::string_view bytes = window.files[f].bytes().substr(begin, end - begin);
    for (size_t k = 0, n = size_t(std::count(bytes.begin(), bytes.end(), '\n')); k < n; ++k) {
      rows.tokens.push_back(7);
      rows.counts.push_back(1);
    }
  }
  return rows;
}

struct Corpus {
  TempDir dir;
  std::vector<std::string> paths;
  ShardRun run;

  // Three files of 40 records, one group each, several windows each.
  Corpus() {
    for (int k = 0; k < 3; ++k) {
      std::string lines;
      for (int i = 0; i < 40; ++i) lines += "{\"text\": \"document\"}\n";
      paths.push_back(dir.write("part" + std::to_string(k) + ".jsonl", lines));
    }
    run.out_dir = dir.path("out");
    run.format = input::DocumentFormat::jsonl();
    run.settings.vocab_size = 10;
    run.settings.dtype = NpyType::UInt16;
    run.settings.shard_tokens = 16;
    run.settings.group_bytes = 1;
    run.window_bytes = 100;
  }

  // Name -> (inode, mtime) of the files in the output folder.
  std::map<std::string, std::pair<ino_t, int64_t>> files() const {
    std::map<std::string, std::pair<ino_t, int64_t>> out;
    for (const auto& entry : std::filesystem::directory_iterator(run.out_dir)) {
      struct stat info;
      ::stat(entry.path().c_str(), &info);
      out[entry.path().filename().string()] = {
          info.st_ino, int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
    }
    return out;
  }
};

TEST(ShardWriter, StopBetweenWindowsKeepsTheGroupsDone) {
  Corpus corpus;
  std::atomic<bool> stop{false};
  corpus.run.stop = &stop;
  const WindowEncoder stop_in_group_1 = [&](const FileWindow& window) {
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
  for (const auto& [name, identity] : kept)
    EXPECT_TRUE(name == kManifestName || name.starts_with("shard-00000-")) << name;
  EXPECT_GT(kept.size(), 2u);

  // A rerun resumes: group 0 kept as it is, the others written.
  corpus.run.stop = nullptr;
  auto done = write_shards(corpus.paths, corpus.run, one_id_per_record, silent_reporter());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->complete);
  EXPECT_EQ(done->groups.size(), 3u);
  const auto after = corpus.files();
  for (const auto& [name, identity] : kept)
    if (name != kManifestName) EXPECT_EQ(after.at(name), identity) << name;
}

TEST(ShardWriter, AnotherSpecialTokenSettingRedoesEveryGroup) {
  Corpus corpus;
  ASSERT_TRUE(write_shards(corpus.paths, corpus.run, one_id_per_record, silent_reporter()));
  const auto first = corpus.files();
  const std::optional<ShardManifest> manifest = read_manifest(corpus.run.out_dir);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->settings.special_tokens, ShardSettings::ordinary_text());

  corpus.run.settings.special_tokens.allowed = bpe::SpecialTokenNames::every();
  auto again = write_shards(corpus.paths, corpus.run, one_id_per_record, silent_reporter());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(read_manifest(corpus.run.out_dir)->settings.special_tokens.allowed,
            bpe::SpecialTokenNames::every());
  for (const auto& [name, identity] : corpus.files())
    if (name != kManifestName) EXPECT_NE(first.at(name), identity) << name;

  // The names round-trip through manifest.json, sorted.
  corpus.run.settings.special_tokens = {bpe::SpecialTokenNames::none(),
                                        {false, {"<|b|>", "<|a|>"}}};
  corpus.run.settings.special_tokens = corpus.run.settings.special_tokens.normalized();
  ASSERT_TRUE(write_shards(corpus.paths, corpus.run, one_id_per_record, silent_reporter()));
  const std::optional<ShardManifest> named = read_manifest(corpus.run.out_dir);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->settings.special_tokens.disallowed.names,
            (std::vector<std::string>{"<|a|>", "<|b|>"}));
  EXPECT_NE(manifest_json(*named).find("\"disallowed_special\": [\"<|a|>\", \"<|b|>\"]"),
            std::string::npos);
}

} // namespace
} // namespace tessark::encode
