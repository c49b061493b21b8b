// Shared helpers of the native tests and benchmarks: where the reference data
// lives, and reading the documents of a JSON Lines corpus file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessark::testing {

// The shared data folder: $TESSARK_DATA_DIR, else ../shared/data next to the
// project root. nullopt when it does not exist.
std::optional<std::filesystem::path> data_dir();

// The "text" field of every line of a JSON Lines file.
std::vector<std::string> read_jsonl_texts(const std::filesystem::path& path);

// The three corpus files, in a fixed order.
std::vector<std::filesystem::path> corpus_files();

} // namespace tessark::testing
