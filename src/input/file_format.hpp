// What a file holds, decided in one place for every reader (file encoding,
// shards and their plan, counting, training, the command line): how its name
// says it is compressed and cut into documents, and, for a file this build
// cannot read, a refusal naming the format, found by its name or by its first
// bytes, before anything is read or written.
//
// The formats are the rows of one table (file_format.cpp): the name messages
// give, the suffixes that name the format, a test of a file's first bytes, and
// what reads it (JSON Lines, a decompressor, or nothing: refused). A reader
// for another format is one more row and one more DocumentFormat kind.
#pragma once

#include "util/error.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessark::input {

// How the bytes of a file become documents: `Text` splits at an optional
// separator (absent or empty: the file is one document), `Jsonl` takes the
// string value of one top-level key of every line.
struct DocumentFormat {
  enum class Kind : unsigned char { Text, Jsonl };
  Kind kind = Kind::Text;
  std::optional<std::string> separator; // Text only
  std::string field;                    // Jsonl only

  static DocumentFormat text(std::optional<std::string> separator = std::nullopt) {
    return {Kind::Text, std::move(separator), {}};
  }
  static DocumentFormat jsonl(std::string field = "text") {
    return {Kind::Jsonl, std::nullopt, std::move(field)};
  }
  bool is_jsonl() const { return kind == Kind::Jsonl; }
  // The separator bytes; empty when absent (both read the same).
  std::string_view separator_bytes() const {
    return separator ? std::string_view(*separator) : std::string_view();
  }
  bool operator==(const DocumentFormat&) const = default;
};

// Text { separator: None } / Text { separator: Some([60, 124]) } /
// Jsonl { field: "text" } (used in progress lines).
std::string to_string(const DocumentFormat& format);

enum class Compression : unsigned char { None = 0, Gzip = 1, Zstd = 2 };

// "None", "Gzip" or "Zstd".
std::string_view to_string(Compression compression);

struct PathKind {
  Compression compression = Compression::None;
  bool is_jsonl = false;
  bool operator==(const PathKind&) const = default;
};

// Classifies a path by the suffixes of its final component (case-sensitive):
// .zst/.zstd → Zstd, .gz → Gzip, then .jsonl, .json or .ndjson before that →
// is_jsonl. A path without a file name, or whose file name is not UTF-8, is
// (None, false).
PathKind detect_path_kind(std::string_view path);

// How files given by path alone (not through a file source) are read: as
// their names say, or as the caller's format= / --format says.
enum class FormatChoice : unsigned char { ByName, Text, Jsonl };

// What files given by path alone are read as, once their format is known:
// plain text cut as `text` says, JSON Lines with `jsonl`'s field.
struct PathFormats {
  DocumentFormat text = DocumentFormat::text();
  DocumentFormat jsonl = DocumentFormat::jsonl();
};

// The document format of files given by path alone: as `choice` says, or by
// name: JSON Lines when every name says so (detect_path_kind), else text.
// Names that say both are a ValueError naming a file of each.
Result<DocumentFormat> format_of_paths(std::span<const std::string> paths, FormatChoice choice,
                                       const PathFormats& formats);

// Refuses a file this build cannot read, as ValueError "<path>: Parquet files
// are not read by this build":
// - with `by_name`, when its name says such a format (.parquet, .arrow,
//   .feather, .npy, .npz, .bin, .pkl, .zip, .tar, ..., in any letter case,
//   under a compression suffix too);
// - always, when its first bytes are such a file's (Parquet's PAR1, Arrow's
//   ARROW1, NumPy's \x93NUMPY, a zip or tar archive, a pickle, HDF5, xz,
//   bzip2, ...), or compressed data its name does not say (gzip or zstd
//   without .gz / .zst), or, for a compressed file, when its decoded data
//   start so.
// A file that cannot be opened or read, or is no regular file (a pipe is
// not read ahead), passes: its reader reports it as before.
Result<void> check_readable(const std::string& path, bool by_name);

// Files and how they are read.
struct ResolvedInputs {
  std::vector<std::string> paths;
  DocumentFormat format;
  std::vector<std::string> skipped; // what the directory walks left out, and why
};

// The one way inputs become files for every reader: `given` expanded
// (path_expansion.hpp: directories and patterns, each in sorted order), read
// as `fixed` says (a file source's format) or else as format_of_paths
// decides, and every file through check_readable (by name too unless the
// format was given: `fixed`, or a choice other than ByName), in parallel.
// The first failure in the files' order is returned.
Result<ResolvedInputs> resolve_inputs(const std::vector<std::string>& given,
                                      const std::optional<DocumentFormat>& fixed,
                                      FormatChoice choice = FormatChoice::ByName,
                                      const PathFormats& formats = {});

} // namespace tessark::input
