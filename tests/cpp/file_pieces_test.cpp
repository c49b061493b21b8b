// Reading a file piece by piece (shard writing): for every compression and
// document format, with budgets from one byte up, the documents of the pieces
// in order are the documents of the whole file, and every document's line
// number comes out as in the whole file.
#include "input/file_pieces.hpp"
#include "input/jsonl.hpp"
#include "input_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace tessark::input {
namespace {

using testing::TempDir;

struct Document {
  std::string text;
  uint64_t line; // of the byte `where` points at; of the bad record for an error
  bool operator==(const Document&) const = default;
};

uint64_t line_at(std::string_view bytes, size_t offset, uint64_t lines_before) {
  return 1 + lines_before + uint64_t(std::count(bytes.begin(), bytes.begin() + offset, '\n'));
}

std::vector<Document> whole_file_documents(std::string_view file, const DocumentFormat& format) {
  std::vector<Document> docs;
  auto done = for_each_range_document(file, format, 0, file.size(), [&](auto doc, size_t where) {
    docs.push_back({std::string(doc), line_at(file, where, 0)});
  });
  if (!done) docs.push_back({"error", line_at(file, done.error().offset, 0)});
  return docs;
}

std::vector<Document> piece_documents(const std::string& path, const DocumentFormat& format,
                                      std::mt19937_64& rng) {
  auto pieces = FilePieces::open(path, format);
  EXPECT_TRUE(pieces.has_value());
  std::vector<Document> docs;
  for (;;) {
    const size_t budget = 1 + rng() % 3000;
    auto piece = pieces->next(budget);
    EXPECT_TRUE(piece.has_value());
    if (!piece || !*piece) break;
    const std::string_view bytes = (*piece)->bytes();
    auto done = for_each_range_document(
        bytes, format, (*piece)->begin, (*piece)->end, [&](auto doc, size_t where) {
          docs.push_back({std::string(doc), line_at(bytes, where, (*piece)->lines_before)});
        });
    if (!done) {
      docs.push_back({"error", line_at(bytes, done.error().offset, (*piece)->lines_before)});
      break;
    }
  }
  return docs;
}

// Records and texts full of line feeds and the pieces of a self-overlapping
// separator ("aa"). A byte order mark may start the file (skipped) and, now
// and then, a later line (a bad record there).
std::string random_contents(std::mt19937_64& rng, bool jsonl) {
  const std::string bom = "\xEF\xBB\xBF";
  const char* pieces[] = {"a", "aa", "aaa", "b", "\n", "\n\n", "x y", "\xC3\xA9"};
  std::string out = rng() % 2 ? bom : "";
  const int bad = rng() % 4 == 0 ? int(rng() % 300) : -1;
  for (int record = 0; record < 300; ++record) {
    std::string text;
    for (size_t k = rng() % 12; k > 0; --k) text += pieces[rng() % std::size(pieces)];
    if (jsonl) {
      out += (record == bad ? bom : "") + ("{\"text\": " + testing::json_string(text) + "}\n");
      if (rng() % 10 == 0) out += "\n";
    } else {
      out += text;
    }
  }
  return out;
}

TEST(FilePieces, PiecesGiveTheWholeFilesDocumentsAndLines) {
  TempDir dir;
  std::mt19937_64 rng(20261214);
  const DocumentFormat formats[] = {DocumentFormat::jsonl(), DocumentFormat::text("aa"),
                                    DocumentFormat::text("\n\n"), DocumentFormat::text()};
  for (int round = 0; round < 40; ++round) {
    for (const DocumentFormat& format : formats) {
      const std::string contents = random_contents(rng, format.is_jsonl());
      const std::vector<Document> expected = whole_file_documents(contents, format);
      const std::string plain = dir.write("f.txt", contents);
      const std::string gz = dir.write("f.txt.gz", testing::gzip(contents));
      const std::string zst = dir.write("f.txt.zst", testing::zstd(contents));
      for (const std::string& path : {plain, gz, zst}) {
        ASSERT_EQ(piece_documents(path, format, rng), expected)
            << path << " " << to_string(format) << " round " << round;
      }
    }
  }
}

TEST(FilePieces, EmptyFiles) {
  TempDir dir;
  std::mt19937_64 rng(1);
  for (const std::string& path :
       {dir.write("e.jsonl", ""), dir.write("e.jsonl.gz", testing::gzip(""))}) {
    EXPECT_TRUE(piece_documents(path, DocumentFormat::jsonl(), rng).empty()) << path;
    // Without a separator a file is one document, even when empty.
    EXPECT_EQ(piece_documents(path, DocumentFormat::text(), rng), (std::vector<Document>{{"", 1}}));
  }
}

} // namespace
} // namespace tessark::input
