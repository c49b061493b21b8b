// File classification, whole-file loading (mapped, gzip, zstd) and decoded
// streams: every way of reading a file gives the same bytes, and every broken
// or missing file is an error naming it.
#include "input/file_source.hpp"

#include "input_fixtures.hpp"
#include "test_data.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace tessark::input {
namespace {

using testing::ChoppyStream;
using testing::TempDir;

// One compression suffix at most is taken off the end of the name, and the JSONL suffix is looked
// for in what remains. So "a.jsonl.gz" leaves "a.jsonl" and is both, "a.zst.gz" is gzip only, and
// "a.jsonl.gz.txt" is neither, because its last suffix is not a compression.
TEST(DetectPathKind, Suffixes) {
  struct Case {
    const char* path;
    Compression compression;
    bool jsonl;
  } cases[] = {
      {"a.jsonl", Compression::None, true},
      {"a.jsonl.gz", Compression::Gzip, true},
      {"a.jsonl.zst", Compression::Zstd, true},
      {"a.jsonl.zstd", Compression::Zstd, true},
      {"a.json", Compression::None, true},
      {"a.json.gz", Compression::Gzip, true},
      {"a.ndjson.zst", Compression::Zstd, true},
      {"a.json.txt", Compression::None, false},
      {"a.JSON", Compression::None, false},
      {"dir/a.txt.gz", Compression::Gzip, false},
      {"a.tar.gz", Compression::Gzip, false},
      {"a.GZ", Compression::None, false},
      {"a.JSONL", Compression::None, false},
      {"a.jsonl.gz.txt", Compression::None, false},
      {"a.zst.gz", Compression::Gzip, false},
      {".jsonl", Compression::None, true},
      {"data.jsonl/", Compression::None, true}, // trailing slashes name the same file
      {"data.gz/.", Compression::Gzip, false},
      {"x.jsonl/..", Compression::None, false}, // no file name
      {"", Compression::None, false},
      {"/", Compression::None, false},
      {"a\xff.jsonl.gz", Compression::None, false},  // file name not UTF-8
      {"d\xff/a.jsonl.gz", Compression::Gzip, true}, // only the file name must be UTF-8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detect_path_kind(c.path), (PathKind{c.compression, c.jsonl})) << c.path;
  }
}

TEST(DocumentFormat, Renderings) {
  EXPECT_EQ(to_string(DocumentFormat::text()), "Text { separator: None }");
  // An empty separator stays distinct from none at all: Some([]) against None. Separator bytes are
  // printed as decimal numbers, so one that is not UTF-8, such as 0xff (255), still has a
  // rendering.
  EXPECT_EQ(to_string(DocumentFormat::text("")), "Text { separator: Some([]) }");
  EXPECT_EQ(to_string(DocumentFormat::text("<|\xff\n")),
            "Text { separator: Some([60, 124, 255, 10]) }");
  EXPECT_EQ(to_string(DocumentFormat::jsonl()), "Jsonl { field: \"text\" }");
  EXPECT_EQ(to_string(DocumentFormat::jsonl("a\"b\\\t\x01")),
            "Jsonl { field: \"a\\\"b\\\\\\t\\u{1}\" }");
  EXPECT_EQ(to_string(Compression::None), "None");
  EXPECT_EQ(to_string(Compression::Gzip), "Gzip");
  EXPECT_EQ(to_string(Compression::Zstd), "Zstd");
}

std::string read_all(ByteStream& stream, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out;
  for (;;) {
    // Each block holds 1 to 70000 bytes, so reads end at arbitrary places in the decoded data, and
    // the fixed seed makes a failure repeat. The size must not be 0, since a read of nothing would
    // look like the end of the stream.
    std::string block(1 + rng() % 70000, '\0');
    auto n = stream.read(block);
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message());
    if (!n || *n == 0) return out;
    // A read may fill only part of the block. Appending just the n bytes it reported keeps the
    // block's zero padding out of the result.
    out.append(block, 0, *n);
  }
}

// Loads `path` whole and as a stream; both must give `expected`.
void expect_contents(const std::string& path, const std::string& expected) {
  // ASSERT_ macros return from the function they stand in, which therefore has to be void. A
  // failure here ends the check of this one file, and the calling test goes on with its next case.
  auto loaded = LoadedFile::load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->size(), expected.size()) << path;
  // Comparing inside EXPECT_TRUE reports a mismatch without printing both contents, which can be
  // hundreds of thousands of bytes long.
  EXPECT_TRUE(loaded->bytes() == expected) << path;
  // The stream is told the compression found from the name, while load() gets only the path. The
  // length of the path is the seed of the block sizes.
  auto stream = open_stream(path, detect_path_kind(path).compression);
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  EXPECT_TRUE(read_all(**stream, path.size()) == expected) << path;
}

TEST(LoadedFile, EveryEncodingGivesTheSameBytes) {
  TempDir dir;
  testing::RandomText random(7);
  const std::string text = random.document(300000);
  // Three different contents, so that a member or frame that is lost, repeated or out of order
  // changes a + b + c. The joined cases rely on decoding going on after the first member or frame
  // ends, past empty ones, skippable frames and zero padding.
  const std::string a = random.document(100000), b = random.bytes(50000), c = random.document(10);
  struct Case {
    std::string name, contents, expected;
  } cases[] = {
      {"plain.txt", text, text},
      {"empty.txt", "", ""},
      {"one.gz", testing::gzip(text), text},
      {"stored.gz", testing::gzip(text, 0), text},
      {"empty-member.gz", testing::gzip(""), ""},
      {"members.gz",
       testing::gzip(a) + testing::gzip(b, 9, true) + testing::gzip("") + testing::gzip(c),
       a + b + c},
      {"padded.gz",
       testing::gzip(a) + std::string(1000, '\0') + testing::gzip(c) + std::string(3, '\0'), a + c},
      {"empty.gz", "", ""},
      {"one.zst", testing::zstd(text), text},
      {"unknown-size.zstd", testing::zstd(text, false), text},
      {"frames.zst",
       testing::zstd(a) + testing::zstd_skippable("skip me") + testing::zstd(b, false) +
           testing::zstd("") + testing::zstd(c),
       a + b + c},
      {"empty.zst", "", ""},
      {"data.jsonl.gz", testing::gzip(text), text},
      {"misnamed.GZ", testing::gzip("x"), testing::gzip("x")}, // suffixes are case-sensitive
  };
  for (const Case& k : cases) expect_contents(dir.write(k.name, k.contents), k.expected);
}

TEST(LoadedFile, LargeRealFileRoundTrips) {
  const auto files = testing::corpus_files();
  if (files.empty()) GTEST_SKIP() << "reference data folder not found (TESSARK_DATA_DIR)";
  // The reference text is read with a plain ifstream, independently of the loader under test.
  std::ifstream in(files[0], std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  TempDir dir;
  expect_contents(dir.write("corpus.jsonl.gz", testing::gzip(text, 1)), text);
  expect_contents(dir.write("corpus.jsonl.zst", testing::zstd(text, false, 1)), text);
  auto mapped = LoadedFile::load(files[0].string());
  ASSERT_TRUE(mapped.has_value());
  EXPECT_TRUE(mapped->is_mapped());
  EXPECT_TRUE(mapped->bytes() == text);
}

// The error of loading `contents` stored under `name`, whole and streamed.
std::pair<std::string, std::string> load_errors(const TempDir& dir, const std::string& name,
                                                std::string_view contents) {
  const std::string path = dir.write(name, contents);
  auto loaded = LoadedFile::load(path);
  // "no error" stands in for a message when the damage goes unnoticed, so the caller's comparison
  // fails with readable text.
  std::string whole = loaded ? "no error" : loaded.error().message();
  if (!loaded) {
    EXPECT_EQ(loaded.error().kind(), ErrorKind::OS);
  }
  // The streamed error may come from opening or from any later read, so both places are looked at.
  // Good blocks may come before the failing one; only a read of 0 bytes ends the loop without an
  // error.
  auto stream = open_stream(path, detect_path_kind(path).compression);
  std::string streamed = "no error";
  if (!stream) {
    streamed = stream.error().message();
  } else {
    std::string block(1000, '\0');
    for (;;) {
      auto n = (*stream)->read(block);
      if (!n) {
        streamed = n.error().message();
        EXPECT_EQ(n.error().kind(), ErrorKind::OS);
        break;
      }
      if (*n == 0) break;
    }
  }
  return {whole, streamed};
}

TEST(LoadedFile, CorruptAndTruncatedDataIsAnErrorNamingTheFile) {
  TempDir dir;
  testing::RandomText random(11);
  const std::string text = random.document(200000);
  const std::string gz = testing::gzip(text);
  const std::string zst = testing::zstd(text);
  std::string bad_crc = gz;
  // A gzip member ends with a four-byte CRC-32 and a four-byte length, so the sixth byte from the
  // end lies inside the CRC. The deflate data stays intact and only the checksum comparison can
  // fail.
  bad_crc[gz.size() - 6] ^= 0x55;
  std::string bad_magic = gz;
  bad_magic[0] = 'X';
  std::string bad_checksum = testing::zstd(text, false);
  // The frame ends with its content checksum, so changing the last byte leaves the compressed
  // blocks themselves decodable.
  bad_checksum.back() ^= 0x01;
  std::string bad_frame = zst;
  bad_frame[0] ^= 0x01;
  struct Case {
    std::string name, contents, reason;
  } cases[] = {
      {"truncated.gz", gz.substr(0, gz.size() / 2), "unexpected end of gzip stream"},
      {"no-trailer.gz", gz.substr(0, gz.size() - 4), "unexpected end of gzip stream"},
      {"checksum.gz", bad_crc, "corrupt gzip stream does not have a matching checksum"},
      {"header.gz", bad_magic, "invalid gzip header"},
      {"garbage-after.gz", gz + "garbage", "invalid gzip header"},
      {"zeros.gz", std::string(100, '\0'), "invalid gzip header"},
      {"plain-text.gz", "just text, not gzip", "invalid gzip header"},
      {"truncated.zst", zst.substr(0, zst.size() / 2), "incomplete frame"},
      {"header-only.zst", zst.substr(0, 6), "incomplete frame"},
      {"garbage-after.zst", zst + "garbage", "Unknown frame descriptor"},
      {"magic.zst", bad_frame, "Unknown frame descriptor"},
      {"checksum.zst", bad_checksum, "Restored data doesn't match checksum"},
  };
  for (const Case& c : cases) {
    const auto [whole, streamed] = load_errors(dir, c.name, c.contents);
    // Loading whole and streaming must give the very same text: the path, a colon and the
    // decoder's reason.
    const std::string expected = dir.path(c.name) + ": " + c.reason;
    EXPECT_EQ(whole, expected);
    EXPECT_EQ(streamed, expected);
  }
  // Damage inside the deflate data must not go unnoticed either.
  std::string flipped = gz;
  // Which error a flipped bit in the middle causes depends on what it hits, so only the file name
  // and the agreement of both ways are checked. If neither noticed, both would be "no error" and
  // the prefix check would fail.
  flipped[gz.size() / 2] ^= 0x20;
  const auto [whole, streamed] = load_errors(dir, "flipped.gz", flipped);
  EXPECT_TRUE(whole.starts_with(dir.path("flipped.gz") + ": ")) << whole;
  EXPECT_EQ(whole, streamed);
}

TEST(LoadedFile, UnreadablePaths) {
  TempDir dir;
  const std::string missing = dir.path("missing.txt");
  auto loaded = LoadedFile::load(missing);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), missing + ": No such file or directory");
  EXPECT_EQ(loaded.error().kind(), ErrorKind::OS);
  auto stream = open_stream(dir.path("missing.gz"), Compression::Gzip);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().message(), dir.path("missing.gz") + ": No such file or directory");
  const std::string folder = dir.path("");
  auto directory = LoadedFile::load(folder + "sub.gz");
  std::filesystem::create_directory(folder + "sub.gz");
  // The name ends in .gz, yet the error is the system's text for reading a directory, not a
  // complaint about the gzip header.
  directory = LoadedFile::load(folder + "sub.gz");
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message(), folder + "sub.gz: Is a directory");
}

TEST(LoadedFile, PipesAreReadWhole) {
  TempDir dir;
  const std::string fifo = dir.path("pipe.jsonl");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string text(300000, 'p');
  // Opening a FIFO for writing waits until someone opens it for reading, so the writer needs a
  // thread of its own while load() reads on this one.
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    out << text;
  });
  auto loaded = LoadedFile::load(fifo);
  // The join has to come before the first ASSERT: a failed one returns from the test, and
  // destroying a thread that is still joinable terminates the program.
  writer.join();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_FALSE(loaded->is_mapped());
  EXPECT_TRUE(loaded->bytes() == text);
}

TEST(LoadFiles, KeepsPathOrderAndTheFirstErrorWins) {
  TempDir dir;
  std::vector<std::string> paths, expected;
  for (int i = 0; i < 40; ++i) {
    // Each text starts with its own index and has its own length, from 1 byte for file 0 to 38885
    // for file 39, so results in the wrong order cannot compare equal.
    const std::string text = std::to_string(i) + std::string(size_t(i) * 997, char('a' + i % 26));
    const int kind = i % 3;
    static const char* const kSuffixes[] = {".txt", ".gz", ".zst"};
    std::string name = "f";
    name += std::to_string(i);
    name += kSuffixes[kind];
    paths.push_back(dir.write(name, kind == 0   ? text
                                    : kind == 1 ? testing::gzip(text)
                                                : testing::zstd(text)));
    expected.push_back(text);
  }
  paths.push_back(paths[3]); // duplicates are read twice
  expected.push_back(expected[3]);
  auto files = load_files(paths);
  ASSERT_TRUE(files.has_value()) << files.error().message();
  ASSERT_EQ(files->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE((*files)[i].bytes() == expected[i]) << i;

  // An empty list is a success with no files, not an error.
  auto none = load_files({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // One missing path at index 17, with good files before and after it, fails the whole call, and
  // the error names that path.
  paths.insert(paths.begin() + 17, dir.path("absent.jsonl"));
  auto failed = load_files(paths);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), dir.path("absent.jsonl") + ": No such file or directory");
  EXPECT_EQ(failed.error().kind(), ErrorKind::OS);
}

TEST(OpenStream, PlainFilesAreServedFromTheMapping) {
  TempDir dir;
  const std::string path = dir.write("p.gz", "not compressed at all");
  // The compression passed in decides, not the name: "p.gz" opened as None gives its bytes as
  // stored.
  auto stream = open_stream(path, Compression::None);
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(read_all(**stream, 1), "not compressed at all");
  EXPECT_EQ((*stream)->path(), path);
}

} // namespace
} // namespace tessark::input
