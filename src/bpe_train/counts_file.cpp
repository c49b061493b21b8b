#include "bpe_train/counts_file.hpp"

#include "util/byte_codec.hpp"
#include "util/file.hpp"

#include <zlib.h>

#include <algorithm>

namespace tessark::bpe_train {
namespace {

constexpr std::string_view kMagic = "TSKC";
constexpr size_t kHeaderSize = 4 + 4 + 8;
constexpr size_t kChecksumSize = 4;
// The smallest entry: a length byte, one pretoken byte, a count byte.
constexpr size_t kMinEntrySize = 3;

uint32_t checksum(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt; feed it in pieces below 4 GiB.
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = std::min<size_t>(bytes.size() - at, size_t(1) << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + at), uInt(n));
    at += n;
  }
  return uint32_t(crc);
}

std::unexpected<Error> bad_file(std::string what) {
  return fail(std::move(what), ErrorKind::Value);
}

} // namespace

Result<void> normalize_counts(CountEntries& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t out = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].second == 0) continue;
    if (out > 0 && entries[out - 1].first == entries[i].first) {
      uint64_t& sum = entries[out - 1].second;
      if (sum > UINT64_MAX - entries[i].second)
        return bad_file("the count of " + quoted(entries[i].first) + " passes 2**64 - 1");
      sum += entries[i].second;
      continue;
    }
    if (out != i) entries[out] = std::move(entries[i]);
    ++out;
  }
  entries.resize(out);
  return {};
}

std::string counts_file_contents(const CountEntries& entries, std::string_view split) {
  codec::Writer w;
  w.raw(kMagic);
  std::string& out = w.text();
  codec::put_le(out, kCountsFormatVersion, 4);
  w.bytes(split);
  codec::put_le(out, entries.size(), 8);
  for (const auto& [piece, count] : entries) {
    w.bytes(piece);
    w.varint(count);
  }
  codec::put_le(out, checksum(out), 4);
  return std::move(out);
}

Result<CountsFile> parse_counts_file(std::string_view contents) {
  if (contents.substr(0, kMagic.size()) != kMagic) return bad_file("not a counts file");
  if (contents.size() < kHeaderSize + kChecksumSize) return bad_file("truncated counts file");
  const uint64_t version = codec::get_le(contents.data() + 4, 4);
  if (version > kCountsFormatVersion || version == 0)
    return bad_file("counts file version " + std::to_string(version) +
                    " is newer than this build reads (" + std::to_string(kCountsFormatVersion) +
                    ")");
  const std::string_view body = contents.substr(0, contents.size() - kChecksumSize);
  if (checksum(body) != codec::get_le(body.data() + body.size(), 4))
    return bad_file("counts file checksum mismatch (a damaged or truncated file)");
  CountsFile file;
  // After the version: the split's name (version 2), then the entry count.
  std::string_view rest = body.substr(8);
  if (version == 1) {
    file.split = kVersion1Split;
  } else {
    codec::Reader name(rest);
    const std::string_view split = name.bytes();
    if (!name.ok() || split.empty()) return bad_file("corrupt counts file: no split name");
    file.split = split;
    rest = rest.substr(size_t(split.data() + split.size() - rest.data()));
    if (rest.size() < 8) return bad_file("truncated counts file");
  }
  const uint64_t count = codec::get_le(rest.data(), 8);
  const std::string_view payload = rest.substr(8);
  if (count > payload.size() / kMinEntrySize)
    return bad_file("corrupt counts file: " + std::to_string(count) + " entries cannot fit in " +
                    std::to_string(payload.size()) + " bytes");
  CountEntries& entries = file.entries;
  entries.reserve(size_t(count));
  codec::Reader r(payload);
  for (uint64_t k = 0; k < count; ++k) {
    const std::string_view piece = r.bytes();
    const uint64_t n = r.varint();
    if (!r.ok()) return bad_file("corrupt counts file: entry " + std::to_string(k) + " is cut off");
    if (piece.empty() || n == 0)
      return bad_file("corrupt counts file: entry " + std::to_string(k) + " is empty");
    if (!entries.empty() && !(entries.back().first < piece))
      return bad_file("corrupt counts file: entry " + std::to_string(k) + " is out of order");
    entries.emplace_back(std::string(piece), n);
  }
  if (!r.at_end()) return bad_file("corrupt counts file: bytes after the last entry");
  return file;
}

Result<void> save_counts(CountEntries entries, std::string_view split, const std::string& path) {
  if (auto normalized = normalize_counts(entries); !normalized) return normalized;
  return file::write_file(path, counts_file_contents(entries, split));
}

Result<CountsFile> load_counts(const std::string& path) {
  auto contents = file::read_file(path);
  if (!contents) return fail(std::move(contents.error()));
  auto entries = parse_counts_file(*contents);
  if (!entries) return fail(Error(path + ": " + entries.error().message(), ErrorKind::Value));
  return entries;
}

} // namespace tessark::bpe_train
