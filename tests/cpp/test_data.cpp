/*
 * Finds the reference data on disk and loads document texts from it; without a data folder the
 * corpus list is empty, which lets callers skip.
 */
#include "test_data.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace tessark::testing {

std::optional<std::filesystem::path> data_dir() {
  // An empty variable counts as unset, but one naming no directory gives nullopt without trying
  // the default folder.
  if (const char* env = std::getenv("TESSARK_DATA_DIR"); env && *env) {
    std::filesystem::path p(env);
    if (std::filesystem::is_directory(p)) return p;
    return std::nullopt;
  }
  std::filesystem::path p = std::filesystem::path(TESSARK_SOURCE_DIR) / ".." / "shared" / "data";
  if (std::filesystem::is_directory(p)) return p;
  return std::nullopt;
}

std::vector<std::string> read_jsonl_texts(const std::filesystem::path& path) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string json = simdjson::padded_string::load(path.string());
  // A document must fit in one batch, so the batch is as large as the whole file.
  simdjson::ondemand::document_stream docs =
      parser.iterate_many(json, std::max<size_t>(json.size(), size_t(1) << 20));
  std::vector<std::string> texts;
  for (auto doc : docs) {
    std::string_view text = doc["text"].get_string();
    // Copied because the view points into parser memory that the next document reuses.
    texts.emplace_back(text);
  }
  return texts;
}

std::vector<std::filesystem::path> corpus_files() {
  std::vector<std::filesystem::path> files;
  if (auto dir = data_dir()) {
    for (const char* name : {"en_docs.jsonl", "code_python.jsonl", "multi_man.jsonl"})
      files.push_back(*dir / "corpus" / name);
  }
  return files;
}

} // namespace tessark::testing
