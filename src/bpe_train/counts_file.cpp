/*
 * Writes and reads counts files: a magic, a version, the split's name, an 8-byte entry count, the
 * entries in strictly ascending byte order, and a CRC-32 of everything before it. A file is either
 * built whole in memory or streamed through the writer, whose calls go create, add for each entry,
 * finish; the entry count is known only at the end and is patched in then. Reading goes through a
 * cursor that checks the checksum and header when opened and each entry as it is reached. Its
 * pieces are views into the contents given to it, so those must outlive it.
 */
#include "bpe_train/counts_file.hpp"

#include "util/byte_codec.hpp"
#include "util/file.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

namespace tessark::bpe_train {
namespace {

constexpr std::string_view kMagic = "TSKC";
// Magic, version and entry count: the whole header in version 1, and only a lower bound in version
// 2, where the split's name adds to it.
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

// Works in place: after the sort, equal pretokens are neighbours and entries[0, out) is the
// finished part. For example b:2, a:1, c:0, b:3 sorts to a, b, b, c and ends as a:1, b:5. On
// overflow the entries are left half merged.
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
    // Skipped when the entry is already in its place, since a string moved onto itself may lose
    // its value.
    if (out != i) entries[out] = std::move(entries[i]);
    ++out;
  }
  entries.resize(out);
  return {};
}

namespace {

// The header up to the entry count.
void put_head(codec::Writer& w, std::string_view split) {
  w.raw(kMagic);
  codec::put_le(w.text(), kCountsFormatVersion, 4);
  w.bytes(split);
}

void put_entry(codec::Writer& w, std::string_view piece, uint64_t count) {
  w.bytes(piece);
  w.varint(count);
}

} // namespace

// Takes entries as normalize_counts leaves them; order, repeats and zero counts are not checked
// here, but the cursor refuses them.
std::string counts_file_contents(const CountEntries& entries, std::string_view split) {
  codec::Writer w;
  put_head(w, split);
  std::string& out = w.text();
  codec::put_le(out, entries.size(), 8);
  for (const auto& [piece, count] : entries) put_entry(w, piece, count);
  codec::put_le(out, checksum(out), 4);
  return std::move(out);
}

Result<CountsFileWriter> CountsFileWriter::create(const std::string& path, std::string_view split) {
  CountsFileWriter writer;
  writer.fd_ = file::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (writer.fd_.get() < 0) return fail(file::os_error(path, errno));
  writer.path_ = path;
  put_head(writer.buffer_, split);
  std::string& head = writer.buffer_.text();
  // Taken before the placeholder count is appended, so that finish can put the real count's
  // checksum between this one and the entries'.
  writer.head_crc_ = checksum(head);
  writer.count_offset_ = head.size();
  codec::put_le(head, 0, 8); // the entry count, written at the end
  return writer;
}

Result<void> CountsFileWriter::flush() {
  const std::string_view bytes = buffer_.text();
  // The entries' checksum leaves out the header (the count is not known yet).
  const size_t body_from = written_ == 0 ? size_t(count_offset_ + 8) : 0;
  const std::string_view body = bytes.substr(std::min(body_from, bytes.size()));
  // crc32_combine gives the CRC of two joined stretches from their CRCs and the second's length,
  // so flushed bytes never need to be read back.
  body_crc_ = uint32_t(crc32_combine(body_crc_, checksum(body), z_off_t(body.size())));
  body_bytes_ += body.size();
  if (auto done = file::write_all(fd_.get(), bytes); !done)
    return fail(file::os_error(path_, done.error().os_code()));
  written_ += bytes.size();
  buffer_.text().clear();
  return {};
}

// Pretokens must come non-empty, in strictly ascending byte order and with counts above zero, as
// nothing is checked here. A failed flush surfaces from whichever add fills the buffer.
Result<void> CountsFileWriter::add(std::string_view piece, uint64_t count) {
  put_entry(buffer_, piece, count);
  ++entries_;
  if (buffer_.text().size() >= (size_t(1) << 20)) return flush();
  return {};
}

// The first flush must come before the checksum is put together, as body_crc_ and body_bytes_ lack
// the buffered entries until then. The second flush writes the checksum itself and also runs it
// into body_crc_, which is no longer needed by that point.
Result<void> CountsFileWriter::finish() {
  if (auto flushed = flush(); !flushed) return flushed;
  std::string count;
  codec::put_le(count, entries_, 8);
  uint32_t crc = uint32_t(crc32_combine(head_crc_, checksum(count), 8));
  crc = uint32_t(crc32_combine(crc, body_crc_, z_off_t(body_bytes_)));
  codec::put_le(buffer_.text(), crc, 4);
  if (auto flushed = flush(); !flushed) return flushed;
  // Writes over the zero placeholder at its own offset, leaving the file position alone.
  if (::pwrite(fd_.get(), count.data(), 8, off_t(count_offset_)) != 8)
    return fail(file::os_error(path_, errno));
  // Closed by hand so that an error reported only at close is returned; release keeps the
  // destructor from closing the descriptor again.
  if (::close(fd_.release()) != 0) return fail(file::os_error(path_, errno));
  return {};
}

Result<CountsCursor> CountsCursor::open(std::string_view contents) {
  if (contents.substr(0, kMagic.size()) != kMagic) return bad_file("not a counts file");
  if (contents.size() < kHeaderSize + kChecksumSize) return bad_file("truncated counts file");
  const uint64_t version = codec::get_le(contents.data() + 4, 4);
  if (version > kCountsFormatVersion || version == 0)
    return bad_file("counts file version " + std::to_string(version) +
                    " is newer than this build reads (" + std::to_string(kCountsFormatVersion) +
                    ")");
  const std::string_view body = contents.substr(0, contents.size() - kChecksumSize);
  // Reads the whole file once before any entry is handed out. The stored checksum lies just past
  // `body`, still inside `contents`.
  if (checksum(body) != codec::get_le(body.data() + body.size(), 4))
    return bad_file("counts file checksum mismatch (a damaged or truncated file)");
  std::string split;
  // After the version: the split's name (version 2), then the entry count.
  std::string_view rest = body.substr(8);
  if (version == 1) {
    split = kVersion1Split;
  } else {
    codec::Reader name(rest);
    const std::string_view text = name.bytes();
    if (!name.ok() || text.empty()) return bad_file("corrupt counts file: no split name");
    split = text;
    // The length before the name varies in size, so the end of the name is found from its view's
    // position.
    rest = rest.substr(size_t(text.data() + text.size() - rest.data()));
    if (rest.size() < 8) return bad_file("truncated counts file");
  }
  const uint64_t count = codec::get_le(rest.data(), 8);
  const std::string_view payload = rest.substr(8);
  // Bounds the count before parse_counts_file reserves room for it: a 10-byte payload holds at
  // most 3 entries, so a count of 4 is refused. Dividing avoids the overflow that multiplying a
  // huge count could cause.
  if (count > payload.size() / kMinEntrySize)
    return bad_file("corrupt counts file: " + std::to_string(count) + " entries cannot fit in " +
                    std::to_string(payload.size()) + " bytes");
  return CountsCursor(std::move(split), count, payload);
}

Result<std::optional<std::pair<std::string_view, uint64_t>>> CountsCursor::next() {
  if (read_ == count_) {
    if (!reader_.at_end()) return bad_file("corrupt counts file: bytes after the last entry");
    return std::nullopt;
  }
  auto bad_entry = [&](std::string_view what) {
    return bad_file("corrupt counts file: entry " + std::to_string(read_) + " is " +
                    std::string(what));
  };
  const std::string_view piece = reader_.bytes();
  const uint64_t n = reader_.varint();
  if (!reader_.ok()) return bad_entry("cut off");
  if (piece.empty() || n == 0) return bad_entry("empty");
  // Strict order also rules out repeats, which merging runs relies on: it expects a source to hold
  // a pretoken once.
  if (read_ > 0 && !(last_ < piece)) return bad_entry("out of order");
  last_ = piece;
  ++read_;
  return std::pair{piece, n};
}

Result<CountsFile> parse_counts_file(std::string_view contents) {
  auto cursor = CountsCursor::open(contents);
  if (!cursor) return fail(std::move(cursor.error()));
  CountsFile file;
  file.split = cursor->split();
  file.entries.reserve(size_t(cursor->size()));
  for (;;) {
    auto entry = cursor->next();
    if (!entry) return fail(std::move(entry.error()));
    if (!*entry) break;
    // Copied into a string, so the result does not depend on `contents` staying alive.
    file.entries.emplace_back(std::string((*entry)->first), (*entry)->second);
  }
  return file;
}

// The entries may come in any order and with repeats; the by-value copy is what gets sorted and
// merged.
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
