// Every saved input of every fuzz target runs clean through the target's own
// entry function: the inputs fuzzing found faults with
// (tests/fuzz_regressions/<target>/) and the small hand-made seeds
// (fuzz/seeds/<target>/), which give the targets' differential checks a run
// in the normal suite. A fault aborts with the target's report.
#include "fuzz_targets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> saved_inputs(const fs::path& folder) {
  std::vector<fs::path> files;
  if (!fs::is_directory(folder)) return files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file()) files.push_back(entry.path());
  return files;
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzRegressions, EverySavedInputRunsClean) {
  const fs::path root = TESSARK_SOURCE_DIR;
  size_t seeds = 0;
  for (const tessark::fuzz::Target& target : tessark::fuzz::targets()) {
    size_t own_seeds = 0;
    for (const char* folder : {"tests/fuzz_regressions", "fuzz/seeds"}) {
      for (const fs::path& path : saved_inputs(root / folder / target.name)) {
        SCOPED_TRACE(path.string());
        const std::string input = contents(path);
        EXPECT_EQ(target.run(reinterpret_cast<const uint8_t*>(input.data()), input.size()), 0);
        own_seeds += std::string_view(folder) == "fuzz/seeds";
      }
    }
    EXPECT_GT(own_seeds, 0u) << "no hand-made seed for " << target.name;
    seeds += own_seeds;
  }
  EXPECT_GT(seeds, 0u);
}

} // namespace
