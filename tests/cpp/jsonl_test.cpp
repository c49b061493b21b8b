// JSON Lines documents: the buffer form over whole files, windows and ranges
// and the stream form over any read pattern give the same documents, and a
// line that is not a usable record is an error naming its line.
#include "input/jsonl.hpp"

#include "input_fixtures.hpp"
#include "test_data.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tessark::input {
namespace {

using testing::ChoppyStream;
using testing::TempDir;

// All documents of buffer[start, end), or the error as "path: line N: reason".
std::vector<std::string> buffer_documents(std::string_view buffer, std::string_view field,
                                          size_t start, size_t end, std::string* error) {
  // Each next() gives a result around an optional: no result is an error, an empty optional is the
  // end of the range, and otherwise **d is the document. Documents read before an error stay in
  // the returned list. *error is written only on failure, so a caller that starts with an empty
  // string can tell the two endings apart.
  JsonlDocuments docs(buffer, field, start, end);
  std::vector<std::string> out;
  for (;;) {
    auto d = docs.next();
    // The error is resolved against the whole buffer rather than [start, end), which is what lets
    // the line number count from the start of the file when the range begins later.
    if (!d) {
      *error = jsonl_record_error("f.jsonl", buffer, d.error()).message();
      EXPECT_EQ(jsonl_record_error("f.jsonl", buffer, d.error()).kind(), ErrorKind::Value);
      // The call after a failure has to succeed with an empty optional. It must neither repeat the
      // error nor carry on with the line after the bad one.
      EXPECT_FALSE(docs.next().value().has_value()) << "an error ends the documents";
      return out;
    }
    if (!*d) return out;
    out.emplace_back(**d);
  }
}

// Reads the whole buffer as one range. The field comes last here, unlike in the ranged overload,
// so that it can default to "text".
std::vector<std::string> buffer_documents(std::string_view buffer, std::string* error,
                                          std::string_view field = "text") {
  return buffer_documents(buffer, field, 0, buffer.size(), error);
}

// The stream counterpart of buffer_documents, with the same contract for the returned list and
// *error. The message is taken as it comes, because a stream's error already carries the source
// name and line, while the buffer form needs jsonl_record_error to add them.
std::vector<std::string> stream_documents(ByteStream& stream, size_t block, std::string* error,
                                          std::string_view field = "text") {
  StreamJsonlDocuments docs(stream, field, block);
  std::vector<std::string> out;
  for (;;) {
    auto d = docs.next();
    if (!d) {
      *error = d.error().message();
      EXPECT_FALSE(docs.next().value().has_value()) << "an error ends the documents";
      return out;
    }
    if (!*d) return out;
    out.emplace_back(**d);
  }
}

// Each row goes through the buffer form once and the stream form three times, and all four runs
// must give the same documents without an error. The field is the last member of Case so that rows
// reading "text" can leave it out.
TEST(JsonlDocuments, Cases) {
  struct Case {
    std::string buffer;
    std::vector<std::string> expected;
    std::string field = "text";
  } cases[] = {
      {"", {}},
      {"\n\n", {}},
      {"{\"text\":\"a\"}\n{\"text\":\"b\"}", {"a", "b"}},
      {"{\"text\":\"a\"}\r\n{\"text\":\"b\"}\r\n", {"a", "b"}},
      {"\n\r\n{\"text\":\"a\"}\n\r\n\r\r\n\r\n{\"text\":\"b\"}\n\n\r", {"a", "b"}},
      {"\r", {}},
      {"{\"text\":\"line\\nfeed \\u00e9 \\ud83d\\ude00 \\\"q\\\" \\/\"}",
       {"line\nfeed é 😀 \"q\" /"}},
      {"{\"text\":\"\"}\n{\"text\":\"\\u0000\"}", {"", std::string(1, '\0')}},
      {"{\"id\":1,\"meta\":{\"text\":\"inner\"},\"text\":\"outer\",\"z\":[1,{\"text\":2}]}",
       {"outer"}},
      {"  {  \"text\"  :  \"spaced\"  }  ", {"spaced"}},
      // Python's json takes a duplicated key's last value, and unescapes keys.
      {"{\"text\":\"first\",\"text\":\"second\"}", {"second"}},
      {"{\"text\":1,\"te\\u0078t\":\"escaped key\"}", {"escaped key"}},
      // Every member is checked, numbers of any size taken as Python takes them.
      {"{\"x\":123456789012345678901234567890,\"y\":-1e400,\"z\":[[],{}],\"text\":\"n\"}", {"n"}},
      {"\xEF\xBB\xBF{\"text\":\"after a byte order mark\"}", {"after a byte order mark"}},
      {"{\"body\":\"x\",\"text\":1}", {"x"}, "body"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(buffer_documents(c.buffer, &error, c.field), c.expected) << c.buffer;
    EXPECT_EQ(error, "") << c.buffer;
    // Blocks of 1 and 3 bytes are shorter than any record in the table, so records, escapes and
    // "\r\n" pairs get split between blocks. 4096 holds each whole buffer.
    for (size_t block : {1, 3, 4096}) {
      ChoppyStream stream(c.buffer, block, 5);
      EXPECT_EQ(stream_documents(stream, block, &error, c.field), c.expected) << c.buffer;
      EXPECT_EQ(error, "") << c.buffer;
    }
  }
}

TEST(JsonlDocuments, BadRecordIsAnErrorNamingItsLine) {
  struct Case {
    std::string line, reason;
  } cases[] = {
      {"{\"title\":\"x\"}", "the record has no key \"text\""},
      {"{\"meta\":{\"text\":\"nested\"}}", "the record has no key \"text\""},
      {"{\"text\":42}", "the value of key \"text\" is not a string"},
      {"{\"text\":null}", "the value of key \"text\" is not a string"},
      {"{\"text\":[\"a\"]}", "the value of key \"text\" is not a string"},
      {"[1,2]", "the record is not a JSON object"},
      {"\"just a string\"", "the record is not a JSON object"},
      {"{\"text\":\"\xff\"}", "invalid UTF-8"},
      {"{\"text\":\"ok\",\"other\":\"\xc3\"}", "invalid UTF-8"},
      {"{\"text\":\"unclosed", "invalid JSON: "},
      {"{\"a\" 1,\"text\":\"x\"}", "invalid JSON: "},
      {"{\"text\":\"\\ud800\"}", "invalid JSON: "},
      {"{\"text\":\"\\q\"}", "invalid JSON: "},
      {"   ", "invalid JSON: "},
      {"not json", "the record is not a JSON object"},
      {"{\"text\":\"a\"} trailing", "invalid JSON: "},
      // A second value on the line was dropped unread.
      {"{\"text\":\"a\"}{\"text\":\"b\"}", "invalid JSON: more after the record's object"},
      {"{\"text\":\"a\"} 7", "invalid JSON: "},
      {"{\"text\":\"a\",\"text\":7}", "the value of key \"text\" is not a string"},
      // Members other than the document's, which were skipped unread.
      {"{\"text\":\"a\",\"x\":tru}", "invalid JSON: "},
      {"{\"x\":01,\"text\":\"a\"}", "invalid JSON: "},
      {"{\"text\":\"a\",\"x\":[1,]}", "invalid JSON: "},
      {"{\"text\":[1.],\"text\":\"a\"}", "invalid JSON: "},
  };
  for (const Case& c : cases) {
    // The reason and the line number must not depend on the line ending, so a carriage return
    // before the line feed may not turn up as a different error.
    for (const char* eol : {"\n", "\r\n"}) {
      std::string buffer;
      std::vector<std::string> before;
      for (int i = 1; i <= 20; ++i) {
        const std::string doc = "doc " + std::to_string(i);
        buffer += i == 10 ? c.line : "{\"text\":\"" + doc + "\"}";
        buffer += eol;
        if (i < 10) before.push_back(doc);
      }
      std::string error;
      EXPECT_EQ(buffer_documents(buffer, &error), before) << c.line;
      // Only the start is compared, because several rows give just "invalid JSON: " and leave the
      // detail after it open. The stream check below then compares the full text.
      EXPECT_TRUE(error.starts_with("f.jsonl: line 10: " + c.reason)) << error;
      ChoppyStream stream(buffer, 3, 50);
      std::string stream_error;
      EXPECT_EQ(stream_documents(stream, 64, &stream_error), before) << c.line;
      EXPECT_EQ(stream_error, "choppy" + error.substr(7)) << c.line;
    }
  }
}

TEST(JsonlDocuments, ErrorsInLaterWindowsNameTheFileLine) {
  std::string buffer;
  for (int i = 1; i <= 100; ++i) buffer += i == 77 ? "{}\n" : "{\"text\":\"x\"}\n\n";
  const std::vector<size_t> windows = line_windows(buffer, 4);
  std::string error;
  // Windows that read cleanly leave error alone, so after the loop it still holds the message of
  // the one window that failed. Writing the bound as j + 1 < size() also copes with an empty
  // vector, where size() - 1 would wrap around.
  for (size_t j = 0; j + 1 < windows.size(); ++j)
    buffer_documents(buffer, "text", windows[j], windows[j + 1], &error);
  EXPECT_EQ(error, "f.jsonl: line 153: the record has no key \"text\"");
}

TEST(LineWindows, Cases) {
  // An empty buffer gives no bounds at all, whereas file_ranges gives one empty range. The second
  // argument is the number of windows wanted, and a short buffer may give fewer.
  EXPECT_EQ(line_windows("", 4), std::vector<size_t>{});
  EXPECT_EQ(line_windows("abc", 4), (std::vector<size_t>{0, 3}));
  EXPECT_EQ(line_windows("a\nb\nc\n", 1), (std::vector<size_t>{0, 6}));
  // Even cuts of 6 bytes into 3 fall at 2 and 4, both at the start of a line. The expected bounds
  // lie after the next line feed, at 4 and 6, so the last window, 6 to 6, is empty. Repeated
  // bounds are valid and callers must accept them.
  EXPECT_EQ(line_windows("a\nb\nc\n", 3), (std::vector<size_t>{0, 4, 6, 6}));
  EXPECT_EQ(line_windows("aaaa\nb", 2), (std::vector<size_t>{0, 5, 6}));
}

// The last argument is a wanted size in bytes, not a number of ranges as in line_windows. A range
// may be longer, since it only ends where a document ends.
TEST(FileRanges, Cases) {
  using Ranges = std::vector<std::pair<size_t, size_t>>;
  const auto jsonl = DocumentFormat::jsonl();
  EXPECT_EQ(file_ranges("", jsonl, 10), (Ranges{{0, 0}}));
  EXPECT_EQ(file_ranges("", DocumentFormat::text("\n"), 10), (Ranges{{0, 0}}));
  EXPECT_EQ(file_ranges("", DocumentFormat::text(), 10), (Ranges{{0, 0}}));
  // Without a separator, or with an empty one, the file is a single document, so even a size of 1
  // cannot cut it.
  EXPECT_EQ(file_ranges("abc", DocumentFormat::text(), 1), (Ranges{{0, 3}}));
  EXPECT_EQ(file_ranges("abc", DocumentFormat::text(""), 1), (Ranges{{0, 3}}));
  EXPECT_EQ(file_ranges("a\nb\nc\n", jsonl, 1), (Ranges{{0, 2}, {2, 4}, {4, 6}}));
  EXPECT_EQ(file_ranges("a\nb\nc\n", jsonl, 6), (Ranges{{0, 6}}));
  // The line feed is at offset 4, before the wanted size of 5 is reached. No other follows, so the
  // range runs to the end of the file.
  EXPECT_EQ(file_ranges("aaaa\nb", jsonl, 5), (Ranges{{0, 6}}));
  // Separators stay outside the ranges: "||" at 1 and at 4 fall in the gaps 1 to 3 and 4 to 6.
  // JSON Lines ranges, in contrast, keep their line feeds and leave no gaps.
  EXPECT_EQ(file_ranges("a||b||c", DocumentFormat::text("||"), 1),
            (Ranges{{0, 1}, {3, 4}, {6, 7}}));
  // The separator at the very end starts no further document, so no empty range follows 0 to 4.
  EXPECT_EQ(file_ranges("a||b||", DocumentFormat::text("||"), 2), (Ranges{{0, 4}}));
  // A cut never lands on an occurrence a left-to-right scan skips: in
  // "xabababay" the scan takes "aba" at 1 and 5, never the one at 3.
  EXPECT_EQ(file_ranges("xabababay", DocumentFormat::text("aba"), 2), (Ranges{{0, 5}, {8, 9}}));
}

TEST(FileRanges, DocumentsOfRangesByFormat) {
  // Each document with where it is in the file (its line for JSON Lines).
  struct Case {
    std::string file;
    DocumentFormat format;
    std::vector<std::string> expected;
    // Byte offsets from the start of the file. In the last row the first record is 12 bytes and
    // two line feeds follow, so the second record's line starts at 14.
    std::vector<size_t> where;
  } cases[] = {
      {"", DocumentFormat::text(), {""}, {0}}, // an empty file is one empty document
      {"", DocumentFormat::text(""), {""}, {0}},
      {"", DocumentFormat::text("\n"), {}, {}},
      {"", DocumentFormat::jsonl(), {}, {}},
      {"a\n\nb\n\n", DocumentFormat::text("\n\n"), {"a", "b"}, {0, 3}},
      {"a\n\nb\n\n", DocumentFormat::text(), {"a\n\nb\n\n"}, {0}},
      {"{\"text\":\"x\"}\n\n{\"text\":\"y\"}\n", DocumentFormat::jsonl(), {"x", "y"}, {0, 14}},
  };
  for (const Case& c : cases) {
    // Neither the documents nor their offsets may depend on how the file was cut. A position
    // counted from the start of its range would pass with 1000 and fail with 1.
    for (size_t chunk : {1, 4, 1000}) {
      std::vector<std::string> docs;
      std::vector<size_t> where;
      for (auto [a, b] : file_ranges(c.file, c.format, chunk)) {
        auto done =
            for_each_range_document(c.file, c.format, a, b, [&](std::string_view d, size_t at) {
              docs.emplace_back(d);
              where.push_back(at);
            });
        EXPECT_TRUE(done.has_value());
      }
      EXPECT_EQ(docs, c.expected) << c.file << " " << to_string(c.format);
      EXPECT_EQ(where, c.where) << c.file << " " << to_string(c.format);
    }
  }
  const std::string bad = "{\"text\":\"x\"}\n{\"text\":1}\n";
  auto done =
      for_each_range_document(bad, DocumentFormat::jsonl(), 0, bad.size(), [](auto, size_t) {});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(jsonl_record_error("b.jsonl", bad, done.error()).message(),
            "b.jsonl: line 2: the value of key \"text\" is not a string");
}

// A JSON Lines file of `docs` with random escapes, extra keys before and
// after the field, line endings and blank lines.
std::string random_jsonl(const std::vector<std::string>& docs, std::mt19937_64& rng) {
  // These put "text" in nested keys and in a plain value, to catch a reader that merely searches
  // for the word. None may have "text" as a top-level key: placed after the field it would replace
  // the expected document, as the last duplicate wins.
  static const char* const kExtra[] = {"\"id\":12345", "\"meta\":{\"text\":\"decoy\",\"n\":[1,2]}",
                                       "\"t\":\"text\"", "\"x\":null", "\"arr\":[{\"text\":5}]"};
  static const char* const kBlank[] = {"\n", "\r\n", "\r\r\n", "\r\n\r\n"};
  std::string out;
  for (const std::string& doc : docs) {
    if (rng() % 8 == 0) out += kBlank[rng() % 4];
    out += rng() % 2 ? "{" : "{ ";
    if (rng() % 3 == 0) out += std::string(kExtra[rng() % 5]) + ",";
    out += rng() % 2 ? "\"text\":" : "\"text\" : ";
    out += testing::json_string(doc, &rng);
    if (rng() % 3 == 0) out += std::string(",") + kExtra[rng() % 5];
    out += "}";
    out += rng() % 3 == 0 ? "\r\n" : "\n";
  }
  // The check for empty comes first because pop_back on an empty string is undefined. After a
  // "\r\n" ending this leaves a lone "\r" behind the last record, which the readers must accept
  // too.
  if (!out.empty() && rng() % 4 == 0) out.pop_back(); // the last line may lack its line feed
  return out;
}

// The list of documents is made first and the file written from it, so docs is the expected answer
// for the whole buffer, the windows, the ranges and the stream. Fixed seeds make each run build
// the same files.
TEST(JsonlDocuments, RandomFilesReadTheSameEveryWay) {
  std::mt19937_64 rng(2024);
  testing::RandomText random(99);
  // Only the presence of the variable counts, so any value, even 0, selects the long run.
  const int rounds = std::getenv("TESSARK_STRESS") ? 50000 : 300;
  for (int round = 0; round < rounds; ++round) {
    // The count can be 0. The file is then empty or has no records, and each way of reading must
    // give no documents.
    std::vector<std::string> docs(rng() % 40);
    for (auto& d : docs) d = random.document(rng() % 200);
    const std::string file = random_jsonl(docs, rng);
    std::string error;
    ASSERT_EQ(buffer_documents(file, &error), docs) << file;
    ASSERT_EQ(error, "");

    const size_t n = 1 + rng() % 9;
    const std::vector<size_t> windows = line_windows(file, n);
    std::vector<std::string> windowed;
    for (size_t j = 0; j + 1 < windows.size(); ++j) {
      ASSERT_LE(windows[j], windows[j + 1]);
      // A window must start at the file's start or right after a line feed, or a record would be
      // split between two windows. The test for 0 comes first so that the index never wraps below
      // zero.
      ASSERT_TRUE(windows[j] == 0 || file[windows[j] - 1] == '\n');
      for (auto& d : buffer_documents(file, "text", windows[j], windows[j + 1], &error))
        windowed.push_back(d);
    }
    ASSERT_EQ(windowed, docs) << "windows of " << n;

    const size_t chunk = 1 + rng() % 2000;
    std::vector<std::string> ranged;
    // JSON Lines ranges must cover the file without gap or overlap: each starts where the one
    // before ended, and the last must end at file.size(), which is checked after the loop.
    size_t expected_start = 0;
    for (auto [a, b] : file_ranges(file, DocumentFormat::jsonl(), chunk)) {
      ASSERT_EQ(a, expected_start);
      expected_start = b;
      for (auto& d : buffer_documents(file, "text", a, b, &error)) ranged.push_back(d);
    }
    ASSERT_EQ(expected_start, file.size());
    ASSERT_EQ(ranged, docs) << "ranges of " << chunk;

    ChoppyStream stream(file, rng(), 1 + rng() % 300);
    ASSERT_EQ(stream_documents(stream, 1 + rng() % 300, &error), docs);
    ASSERT_EQ(error, "");
  }
}

// The same 3000 documents are written as gzip, zstd and plain files, and each file is read both as
// a stream and as a loaded buffer.
TEST(JsonlDocuments, CompressedStreamsReadLikeTheirBuffers) {
  TempDir dir;
  std::mt19937_64 rng(5);
  testing::RandomText random(6);
  std::vector<std::string> docs(3000);
  for (auto& d : docs) d = random.document(rng() % 400);
  const std::string file = random_jsonl(docs, rng);
  for (const std::string& path :
       {dir.write("a.jsonl.gz", testing::gzip(file)),
        dir.write("a.jsonl.zst", testing::zstd(file, false)), dir.write("a.jsonl", file)}) {
    const Compression compression = detect_path_kind(path).compression;
    auto stream = open_stream(path, compression);
    ASSERT_TRUE(stream.has_value());
    std::string error;
    EXPECT_EQ(stream_documents(**stream, StreamJsonlDocuments::kDefaultBlock, &error), docs)
        << path;
    EXPECT_EQ(error, "");
    auto loaded = LoadedFile::load(path);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(buffer_documents(loaded->bytes(), &error), docs) << path;
  }
  // A corrupt stream ends with an error naming the file, not silently.
  const std::string gz = testing::gzip(file);
  // Keeping two thirds of the compressed bytes removes the end of the gzip stream. How many
  // documents come out before the cut is left open, so the test asks only for fewer than 3000 and
  // for the exact error.
  const std::string truncated = dir.write("cut.jsonl.gz", gz.substr(0, gz.size() * 2 / 3));
  auto stream = open_stream(truncated, Compression::Gzip);
  ASSERT_TRUE(stream.has_value());
  std::string error;
  const auto partial = stream_documents(**stream, StreamJsonlDocuments::kDefaultBlock, &error);
  EXPECT_LT(partial.size(), docs.size());
  EXPECT_EQ(error, truncated + ": unexpected end of gzip stream");
}

TEST(JsonlDocuments, RealCorpusMatchesAnIndependentReader) {
  const auto files = testing::corpus_files();
  if (files.empty()) GTEST_SKIP() << "reference data folder not found (TESSARK_DATA_DIR)";
  for (const auto& path : files) {
    const auto expected = testing::read_jsonl_texts(path);
    auto loaded = LoadedFile::load(path.string());
    ASSERT_TRUE(loaded.has_value());
    std::string error;
    const std::vector<size_t> windows = line_windows(loaded->bytes(), 7);
    std::vector<std::string> docs;
    for (size_t j = 0; j + 1 < windows.size(); ++j)
      for (auto& d : buffer_documents(loaded->bytes(), "text", windows[j], windows[j + 1], &error))
        docs.push_back(std::move(d));
    EXPECT_EQ(error, "");
    // Comparing inside EXPECT_TRUE makes a failure print the path alone, where EXPECT_EQ would
    // also print documents from both lists.
    EXPECT_TRUE(docs == expected) << path;
    auto stream = open_stream(path.string(), Compression::None);
    ASSERT_TRUE(stream.has_value());
    EXPECT_TRUE(stream_documents(**stream, 4096, &error) == expected) << path;
  }
}

} // namespace
} // namespace tessark::input
