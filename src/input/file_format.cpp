#include "input/file_format.hpp"

#include "input/file_source.hpp"
#include "input/path_expansion.hpp"
#include "util/file.hpp"
#include "util/thread_pool.hpp"
#include "util/utf8.hpp"

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <tuple>
#include <utility>

namespace tessark::input {

std::string to_string(const DocumentFormat& format) {
  if (format.is_jsonl()) return "Jsonl { field: " + tessark::quoted(format.field) + " }";
  if (!format.separator) return "Text { separator: None }";
  std::string out = "Text { separator: Some([";
  bool first = true;
  for (unsigned char byte : *format.separator) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(unsigned(byte));
  }
  return out + "]) }";
}

std::string_view to_string(Compression compression) {
  switch (compression) {
  case Compression::Gzip: return "Gzip";
  case Compression::Zstd: return "Zstd";
  case Compression::None: break;
  }
  return "None";
}

namespace {

// What takes a file of a format: JSON Lines documents, a decompressor (the
// file's data are then read as their own name says), or nothing.
enum class Handling : unsigned char { JsonLines, Gzip, Zstd, Refused };

// A test of a file's first bytes (up to kHeadBytes of them). Each asks for
// bytes no text starts with (control bytes, bytes invalid in UTF-8, NULs),
// so that a text file is never taken for one.
using HeadTest = bool (*)(std::string_view head);

struct FormatRow {
  std::string_view name; // "Parquet": "... Parquet files are not read by this build"
  std::array<std::string_view, 3> suffixes; // with the dot, lower case; empty: unused
  HeadTest head;                            // nullptr: none
  Handling handling;
};

// Enough for every test (tar's magic sits at 257).
constexpr size_t kHeadBytes = 512;

bool starts(std::string_view head, std::string_view magic) { return head.starts_with(magic); }

bool is_gzip(std::string_view h) { return starts(h, "\x1f\x8b\x08"); }
bool is_zstd(std::string_view h) {
  // A frame, or a skippable frame (magic 0x184D2A50 to 0x184D2A5F).
  return starts(h, "\x28\xb5\x2f\xfd") ||
         (h.size() >= 4 && (uint8_t(h[0]) & 0xF0) == 0x50 && h.substr(1, 3) == "\x2a\x4d\x18");
}
bool is_parquet(std::string_view h) {
  // PAR1, then the thrift header of a page or of the footer: a control byte.
  return starts(h, "PAR1") && h.size() > 4 && uint8_t(h[4]) < 0x20 && h[4] != '\t' &&
         h[4] != '\n' && h[4] != '\r';
}
bool is_arrow(std::string_view h) { return starts(h, std::string_view("ARROW1\0\0", 8)); }
bool is_npy(std::string_view h) { return starts(h, "\x93NUMPY"); }
bool is_zip(std::string_view h) {
  return starts(h, "PK\x03\x04") || starts(h, "PK\x05\x06") || starts(h, "PK\x07\x08");
}
bool is_tar(std::string_view h) {
  // POSIX "ustar\0" or GNU "ustar  \0" in the first header block.
  return h.size() >= 265 && h.substr(257, 5) == "ustar" &&
         (h[262] == '\0' || h.substr(262, 3) == std::string_view("  \0", 3));
}
bool is_pickle(std::string_view h) {
  // PROTO 2 to 5 (0x80 never starts UTF-8).
  return h.size() >= 2 && uint8_t(h[0]) == 0x80 && h[1] >= 2 && h[1] <= 5;
}
bool is_hdf5(std::string_view h) { return starts(h, "\x89HDF\r\n\x1a\n"); }
bool is_avro(std::string_view h) { return starts(h, "Obj\x01"); }
bool is_xz(std::string_view h) { return starts(h, std::string_view("\xfd\x37zXZ\0", 6)); }
bool is_bzip2(std::string_view h) {
  // "BZh", the block size 1 to 9, then a block's magic or the end's.
  return h.size() >= 10 && starts(h, "BZh") && h[3] >= '1' && h[3] <= '9' &&
         (h.substr(4, 6) == "\x31\x41\x59\x26\x53\x59" ||
          h.substr(4, 6) == "\x17\x72\x45\x38\x50\x90");
}
bool is_lz4(std::string_view h) { return starts(h, "\x04\x22\x4d\x18"); }
bool is_7z(std::string_view h) { return starts(h, "7z\xbc\xaf\x27\x1c"); }

// Every format a name or first bytes can show. Names are matched by the
// suffix of the file name left once a compression suffix is removed; first
// bytes are tried in this order.
constexpr FormatRow kFormats[] = {
    {"JSON Lines", {".jsonl", ".json", ".ndjson"}, nullptr, Handling::JsonLines},
    {"gzip-compressed", {".gz"}, is_gzip, Handling::Gzip},
    {"zstd-compressed", {".zst", ".zstd"}, is_zstd, Handling::Zstd},
    {"Parquet", {".parquet", ".pq"}, is_parquet, Handling::Refused},
    {"Arrow IPC", {".arrow", ".arrows", ".ipc"}, is_arrow, Handling::Refused},
    {"Feather", {".feather"}, nullptr, Handling::Refused}, // version 2 is Arrow IPC
    {"NumPy .npy", {".npy"}, is_npy, Handling::Refused},
    {"NumPy .npz", {".npz"}, nullptr, Handling::Refused}, // a zip archive
    {"zip", {".zip"}, is_zip, Handling::Refused},
    {"tar", {".tar", ".tgz"}, is_tar, Handling::Refused},
    {"pickle", {".pkl", ".pickle"}, is_pickle, Handling::Refused},
    {"HDF5", {".h5", ".hdf5"}, is_hdf5, Handling::Refused},
    {"Avro", {".avro"}, is_avro, Handling::Refused},
    {"ORC", {".orc"}, nullptr, Handling::Refused},
    {"safetensors", {".safetensors"}, nullptr, Handling::Refused},
    {"PyTorch", {".pt", ".pth"}, nullptr, Handling::Refused}, // a zip archive
    {"TFRecord", {".tfrecord"}, nullptr, Handling::Refused},
    {"raw binary (.bin)", {".bin"}, nullptr, Handling::Refused},
    {"xz-compressed", {".xz"}, is_xz, Handling::Refused},
    {"bzip2-compressed", {".bz2"}, is_bzip2, Handling::Refused},
    {"LZ4-compressed", {".lz4"}, is_lz4, Handling::Refused},
    {"7z", {".7z"}, is_7z, Handling::Refused},
    {"Brotli-compressed", {".br"}, nullptr, Handling::Refused},
};

const FormatRow& row_of(Handling handling) {
  for (const FormatRow& row : kFormats)
    if (row.handling == handling) return row;
  return kFormats[0];
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool ends_with_any_case(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < s.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != suffix[i]) return false;
  return true;
}

// The final component of a path, ignoring empty and "." components; empty
// when there is none ("..", "/").
std::string_view file_name(std::string_view path) {
  std::string_view name;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") name = part;
    pos = slash + 1;
  }
  return name == ".." ? std::string_view() : name;
}

// The file name of `path` without its compression suffix, and the
// compression that suffix names (none for a name that is not UTF-8).
std::pair<std::string_view, Compression> strip_compression(std::string_view path) {
  std::string_view name = file_name(path);
  if (!utf8::is_valid(reinterpret_cast<const uint8_t*>(name.data()), name.size()))
    return {name, Compression::None};
  for (const Handling handling : {Handling::Gzip, Handling::Zstd}) {
    for (const std::string_view suffix : row_of(handling).suffixes) {
      if (!suffix.empty() && ends_with(name, suffix)) {
        name.remove_suffix(suffix.size());
        return {name, handling == Handling::Gzip ? Compression::Gzip : Compression::Zstd};
      }
    }
  }
  return {name, Compression::None};
}

// The refused format a file name says, if any: the suffix must follow at
// least one character (".bin" alone is a name without a suffix).
const FormatRow* refused_by_name(std::string_view stem) {
  for (const FormatRow& row : kFormats) {
    if (row.handling != Handling::Refused) continue;
    for (const std::string_view suffix : row.suffixes)
      if (!suffix.empty() && stem.size() > suffix.size() && ends_with_any_case(stem, suffix))
        return &row;
  }
  return nullptr;
}

// The first row whose head test the bytes pass.
const FormatRow* format_of_head(std::string_view head) {
  for (const FormatRow& row : kFormats)
    if (row.head && row.head(head)) return &row;
  return nullptr;
}

Error refusal(std::string_view path, std::string_view reason) {
  return Error(utf8::lossy(path) + ": " + std::string(reason), ErrorKind::Value);
}

std::string not_read(const FormatRow& row) {
  return std::string(row.name) + " files are not read by this build";
}

// Up to kHeadBytes of a stream; nullopt when it cannot be read (its reader
// reports that).
template <class Read> std::optional<std::string> read_head(Read&& read) {
  std::string head(kHeadBytes, '\0');
  size_t have = 0;
  while (have < head.size()) {
    Result<size_t> n = read(std::span<char>(head.data() + have, head.size() - have));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    have += *n;
  }
  head.resize(have);
  return head;
}

// The refusal of the first bytes of a file whose name says no compression.
std::optional<Error> refused_by_head(const std::string& path, std::string_view head) {
  const FormatRow* found = format_of_head(head);
  if (!found) return std::nullopt;
  if (found->handling == Handling::Refused)
    return refusal(path,
                   std::string(found->name) + " data (by its first bytes): " + not_read(*found));
  // Compressed data under a name that does not say so.
  const std::string_view suffix = found->suffixes[0];
  return refusal(path, std::string(found->name) + " data under a name without " +
                           std::string(suffix) + " (add " + std::string(suffix) + " to its name)");
}

// The refusal of a compressed file's decoded first bytes.
std::optional<Error> refused_inside(const std::string& path, Compression compression,
                                    std::string_view head) {
  const FormatRow* found = format_of_head(head);
  if (!found) return std::nullopt;
  const std::string_view outer =
      row_of(compression == Compression::Gzip ? Handling::Gzip : Handling::Zstd).name;
  if (found->handling == Handling::Refused)
    return refusal(path, std::string(found->name) + " data inside its " + std::string(outer) +
                             " data (by their first bytes): " + not_read(*found));
  return refusal(path, std::string(found->name) + " data inside its " + std::string(outer) +
                           " data: data compressed twice are not read by this build");
}

} // namespace

PathKind detect_path_kind(std::string_view path) {
  if (file_name(path).empty()) return {};
  PathKind kind;
  std::string_view name;
  std::tie(name, kind.compression) = strip_compression(path);
  if (!utf8::is_valid(reinterpret_cast<const uint8_t*>(name.data()), name.size())) return {};
  for (const std::string_view suffix : row_of(Handling::JsonLines).suffixes)
    if (!suffix.empty() && ends_with(name, suffix)) kind.is_jsonl = true;
  return kind;
}

Result<DocumentFormat> format_of_paths(std::span<const std::string> paths, FormatChoice choice,
                                       const PathFormats& formats) {
  if (choice == FormatChoice::Jsonl) return formats.jsonl;
  if (choice == FormatChoice::Text) return formats.text;
  const std::string* jsonl = nullptr;
  const std::string* plain = nullptr;
  for (const std::string& path : paths) {
    const std::string*& seen = detect_path_kind(path).is_jsonl ? jsonl : plain;
    if (!seen) seen = &path;
  }
  if (jsonl && plain)
    return fail("the inputs mix JSON Lines and plain text by their names (" + utf8::lossy(*jsonl) +
                    " is JSON Lines, " + utf8::lossy(*plain) +
                    " plain text): give files of one format, or name the format to read them as",
                ErrorKind::Value);
  return jsonl ? formats.jsonl : formats.text;
}

Result<void> check_readable(const std::string& path, bool by_name) {
  const auto [stem, compression] = strip_compression(path);
  if (by_name) {
    if (const FormatRow* row = refused_by_name(stem)) return fail(refusal(path, not_read(*row)));
  }
  // Only a regular file is opened: opening a FIFO would wait for a writer,
  // and closing it again would lose what the writer sent.
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  if (compression != Compression::None) {
    auto stream = open_stream(path, compression);
    if (!stream) return {};
    std::optional<std::string> decoded =
        read_head([&stream](std::span<char> out) { return (*stream)->read(out); });
    if (!decoded) return {};
    if (auto refused = refused_inside(path, compression, *decoded))
      return fail(std::move(*refused));
    return {};
  }
  auto opened = file::open_file(path);
  if (!opened || !opened->regular) return {};
  const int fd = opened->fd.get();
  std::optional<std::string> head =
      read_head([fd](std::span<char> out) { return file::read_some(fd, out); });
  if (!head) return {};
  if (auto refused = refused_by_head(path, *head)) return fail(std::move(*refused));
  return {};
}

Result<ResolvedInputs> resolve_inputs(const std::vector<std::string>& given,
                                      const std::optional<DocumentFormat>& fixed,
                                      FormatChoice choice, const PathFormats& formats) {
  auto expanded = expand_paths(given);
  if (!expanded) return fail(std::move(expanded.error()));
  ResolvedInputs inputs{std::move(expanded->paths), fixed.value_or(DocumentFormat::text()),
                        std::move(expanded->skipped)};
  if (!fixed) {
    auto format = format_of_paths(inputs.paths, choice, formats);
    if (!format) return fail(std::move(format.error()));
    inputs.format = std::move(*format);
  }
  const bool by_name = !fixed && choice == FormatChoice::ByName;
  std::vector<std::optional<Error>> refused(inputs.paths.size());
  parallel_for_each_index(inputs.paths.size(), [&](size_t i) {
    if (auto checked = check_readable(inputs.paths[i], by_name); !checked)
      refused[i] = std::move(checked.error());
  });
  for (std::optional<Error>& error : refused)
    if (error) return fail(std::move(*error));
  return inputs;
}

} // namespace tessark::input
