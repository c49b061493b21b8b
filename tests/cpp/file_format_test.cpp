// The one decision of how a file is read: refusals by name and by first bytes
// (also inside compressed data), text that merely looks like a magic number
// passing, files the check leaves to their readers, and the resolution of
// given paths into files and one document format.
#include "input/file_format.hpp"

#include "input_fixtures.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace tessark::input {
namespace {

using testing::TempDir;

// The message of check_readable's refusal, or "" when the file passes.
std::string refusal(const std::string& path, bool by_name) {
  auto checked = check_readable(path, by_name);
  if (checked) return "";
  EXPECT_EQ(checked.error().kind(), ErrorKind::Value) << path;
  return checked.error().message();
}

std::string tar_header() {
  std::string block(512, '\0');
  block.replace(0, 8, "file.txt");
  block.replace(257, 6, std::string("ustar\0", 6));
  return block;
}

TEST(CheckReadable, RefusalsByNameAndByFirstBytes) {
  TempDir dir;
  const std::string parquet = "PAR1\x15\x04\x15\x10" + std::string(40, 'x') + "PAR1";
  const std::string zip = std::string("PK\x03\x04\x14\x00\x00\x00", 8) + std::string(30, 'z');
  const std::string text = "{\"text\": \"hello world\"}\n";
  const char* const not_read = " files are not read by this build";
  struct Case {
    std::string name, contents;
    bool by_name;
    std::string refused; // after "<path>: "; "" for none
  } cases[] = {
      // By name, in any letter case and under a compression suffix.
      {"c.parquet", parquet, true, std::string("Parquet") + not_read},
      {"c.PARQUET", text, true, std::string("Parquet") + not_read},
      {"c.npy.zst", testing::zstd(text), true, std::string("NumPy .npy") + not_read},
      {"w.tar.gz", testing::gzip(text), true, std::string("tar") + not_read},
      {"d.bin", text, true, std::string("raw binary (.bin)") + not_read},
      {"e.arrow", text, true, std::string("Arrow IPC") + not_read},
      {"f.xz", text, true, std::string("xz-compressed") + not_read},
      // A format given by the caller reads any name ...
      {"d.bin", text, false, ""},
      {".bin", text, true, ""}, // a name that is only a suffix has none
      // ... but never binary first bytes.
      {"c.parquet", parquet, false,
       std::string("Parquet data (by its first bytes): Parquet") + not_read},
      {"hidden.txt", parquet, true,
       std::string("Parquet data (by its first bytes): Parquet") + not_read},
      {"a.jsonl", std::string("ARROW1\0\0", 8) + "rest", true,
       std::string("Arrow IPC data (by its first bytes): Arrow IPC") + not_read},
      {"a.txt", "\x93NUMPY\x01\x00v\x00{'descr': '<u2'}", true,
       std::string("NumPy .npy data (by its first bytes): NumPy .npy") + not_read},
      {"a.txt", zip, true, std::string("zip data (by its first bytes): zip") + not_read},
      {"a.txt", tar_header(), true, std::string("tar data (by its first bytes): tar") + not_read},
      {"a.txt", "\x80\x04\x95\x10\x00", true,
       std::string("pickle data (by its first bytes): pickle") + not_read},
      // Compressed data under a name without its suffix.
      {"corpus.jsonl", testing::gzip(text), true,
       "gzip-compressed data under a name without .gz (add .gz to its name)"},
      {"corpus.txt", testing::zstd(text), false,
       "zstd-compressed data under a name without .zst (add .zst to its name)"},
      // The decoded start of compressed data.
      {"c.jsonl.gz", testing::gzip(parquet), true,
       std::string("Parquet data inside its gzip-compressed data (by their first bytes): Parquet") +
           not_read},
      {"c.txt.zst", testing::zstd(zip), false,
       std::string("zip data inside its zstd-compressed data (by their first bytes): zip") +
           not_read},
      {"c.jsonl.gz", testing::gzip(testing::gzip(text)), true,
       "gzip-compressed data inside its gzip-compressed data: data compressed twice are not read "
       "by this build"},
      // Text that starts like a magic number is text.
      {"a.txt", "PAR1 is a gene.\n", true, ""},
      {"a.txt", "PAR1", true, ""},
      {"a.txt", "BZh91 was the model number", true, ""},
      {"a.txt", "PK is a nickname", true, ""},
      {"a.txt", std::string(257, ' ') + "ustar of the show", true, ""},
      {"a.txt", "Obj: the object", true, ""},
      {"a.txt", "", true, ""},
      {"c.jsonl.gz", testing::gzip(text), true, ""},
      {"c.ndjson.zstd", testing::zstd(text), true, ""},
      // Corrupt compressed data is its reader's to report.
      {"bad.jsonl.gz", "\x1f\x8b\x08garbage", true, ""},
  };
  for (const Case& c : cases) {
    const std::string path = dir.write(c.name, c.contents);
    const std::string expected = c.refused.empty() ? "" : path + ": " + c.refused;
    EXPECT_EQ(refusal(path, c.by_name), expected) << c.name;
  }
}

TEST(CheckReadable, LeavesWhatItCannotReadToTheReader) {
  TempDir dir;
  EXPECT_EQ(refusal(dir.path("missing.jsonl"), true), "");
  EXPECT_EQ(refusal(dir.path(""), true), ""); // a directory
  // A FIFO is not opened (that would wait for a writer and lose its data).
  const std::string fifo = dir.path("pipe.jsonl");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(refusal(fifo, true), "");
}

TEST(ResolveInputs, OneFormatForAllFiles) {
  TempDir dir;
  std::filesystem::create_directories(dir.path("corpus"));
  const std::string jsonl = dir.write("corpus/a.jsonl", "{\"text\": \"a\"}\n");
  dir.write("corpus/b.json.gz", testing::gzip("{\"text\": \"b\"}\n"));
  const DocumentFormat separated = DocumentFormat::text("<|endoftext|>");
  const PathFormats formats{separated, DocumentFormat::jsonl("body")};

  auto resolved = resolve_inputs({dir.path("corpus")}, std::nullopt, FormatChoice::ByName, formats);
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(resolved->paths, (std::vector<std::string>{jsonl, dir.path("corpus/b.json.gz")}));
  EXPECT_EQ(resolved->format, DocumentFormat::jsonl("body"));

  // A plain-text name among them (sorted first) is not read as JSON Lines,
  // nor are the others read as text: the mix is refused.
  const std::string readme = dir.write("corpus/README.md", "read me\n");
  resolved = resolve_inputs({dir.path("corpus")}, std::nullopt, FormatChoice::ByName, formats);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().kind(), ErrorKind::Value);
  EXPECT_EQ(resolved.error().message(),
            "the inputs mix JSON Lines and plain text by their names (" + jsonl +
                " is JSON Lines, " + readme +
                " plain text): give files of one format, or name the format to read them as");
  // A choice reads them all so.
  for (const auto& [choice, format] :
       {std::pair{FormatChoice::Jsonl, formats.jsonl}, std::pair{FormatChoice::Text, separated}}) {
    resolved = resolve_inputs({dir.path("corpus")}, std::nullopt, choice, formats);
    ASSERT_TRUE(resolved) << resolved.error().message();
    EXPECT_EQ(resolved->format, format);
    EXPECT_EQ(resolved->paths.size(), 3u);
  }
}

TEST(ResolveInputs, EveryFileIsCheckedAndTheFirstRefusalReported) {
  TempDir dir;
  const std::string good = dir.write("a.txt", "text");
  const std::string named = dir.write("b.npy", "text");
  const std::string binary = dir.write("c.txt", "\x93NUMPY\x01\x00");
  auto resolved = resolve_inputs({good, binary, named}, std::nullopt);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().message(),
            binary + ": NumPy .npy data (by its first bytes): NumPy .npy files are not read by "
                     "this build");
  // A file source's format: names are not refused, first bytes are.
  const std::optional<DocumentFormat> fixed = DocumentFormat::text();
  resolved = resolve_inputs({good, named}, fixed);
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(resolved->format, DocumentFormat::text());
  EXPECT_FALSE(resolve_inputs({named, binary}, fixed));
  // Patterns that match nothing stay the expansion's error.
  resolved = resolve_inputs({dir.path("*.jsonl")}, std::nullopt);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().kind(), ErrorKind::OS);
}

} // namespace
} // namespace tessark::input
