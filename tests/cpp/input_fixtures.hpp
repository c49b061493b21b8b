// Fixtures of the input tests: a temporary folder, gzip and zstd encoders
// (zlib and libzstd, so no command-line tool is needed), a stream that
// returns reads of random lengths, and a JSON string encoder that escapes at
// random.
#pragma once

#include "input/file_source.hpp"
#include "random_text.hpp"

#include <zlib.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace tessark::testing {

class TempDir {
public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessark-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string write(const std::string& name, std::string_view bytes) const {
    const std::string path = (path_ / name).string();
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return path;
  }
  std::string path(const std::string& name) const { return (path_ / name).string(); }

private:
  std::filesystem::path path_;
};

// One gzip member (with a file name in its header, like the gzip tool; with
// `full_header` also an extra field, a comment and a header checksum).
inline std::string gzip(std::string_view data, int level = 6, bool full_header = false) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  gz_header header{};
  header.name = reinterpret_cast<Bytef*>(const_cast<char*>("fixture.txt"));
  static unsigned char extra[] = "AB\x04\x00data";
  if (full_header) {
    header.extra = extra;
    header.extra_len = 8;
    header.comment = reinterpret_cast<Bytef*>(const_cast<char*>("a comment"));
    header.hcrc = 1;
  }
  deflateSetHeader(&z, &header);
  std::string out(deflateBound(&z, uLong(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One zstd frame; with `known_size` false the frame header does not declare
// the content size (as when compressing a pipe) and the frame ends with a
// content checksum (as the zstd tool writes it).
inline std::string zstd(std::string_view data, bool known_size = true, int level = 3) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  if (known_size) {
    const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
    if (ZSTD_isError(n)) throw std::runtime_error("ZSTD_compress");
    out.resize(n);
    return out;
  }
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  const size_t left = ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end);
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(left) || left != 0) throw std::runtime_error("ZSTD_compressStream2");
  out.resize(o.pos);
  return out;
}

// A skippable zstd frame holding `payload`.
inline std::string zstd_skippable(std::string_view payload) {
  std::string frame = "\x50\x2A\x4D\x18";
  const uint32_t n = uint32_t(payload.size());
  for (int k = 0; k < 4; ++k) frame += char(n >> (8 * k) & 0xFF);
  return frame + std::string(payload);
}

// Serves bytes in reads of random length (1 .. max_read, never more than
// asked for), to shake out assumptions about read boundaries.
class ChoppyStream final : public input::ByteStream {
public:
  ChoppyStream(std::string_view bytes, uint64_t seed, size_t max_read)
      : ByteStream("choppy"), rest_(bytes), rng_(seed), max_read_(max_read) {}
  Result<size_t> read(std::span<char> out) override {
    const size_t want = std::min({out.size(), rest_.size(), 1 + size_t(rng_() % max_read_)});
    std::copy_n(rest_.data(), want, out.data());
    rest_.remove_prefix(want);
    return want;
  }

private:
  std::string_view rest_;
  std::mt19937_64 rng_;
  size_t max_read_;
};

// A JSON string literal for `text` (valid UTF-8); characters are escaped
// when they must be and, with `rng`, at random (\uXXXX with surrogate pairs,
// \/, and the short escapes).
inline std::string json_string(std::string_view text, std::mt19937_64* rng = nullptr) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  char buf[16];
  while (i < text.size()) {
    uint32_t cp = s[i];
    size_t len = 1;
    if (cp >= 0xF0) {
      cp = (cp & 0x07) << 18 | (s[i + 1] & 0x3F) << 12 | (s[i + 2] & 0x3F) << 6 | (s[i + 3] & 0x3F);
      len = 4;
    } else if (cp >= 0xE0) {
      cp = (cp & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F);
      len = 3;
    } else if (cp >= 0xC0) {
      cp = (cp & 0x1F) << 6 | (s[i + 1] & 0x3F);
      len = 2;
    }
    const bool random_escape = rng && (*rng)() % 4 == 0;
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += char(cp);
    } else if (cp == '\n' && !random_escape) {
      out += "\\n";
    } else if (cp < 0x20 || random_escape) {
      if (cp == '/' && rng) {
        out += "\\/";
      } else if (cp >= 0x10000) {
        const uint32_t v = cp - 0x10000;
        std::snprintf(buf, sizeof buf, "\\u%04X\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
        out += buf;
      } else {
        std::snprintf(buf, sizeof buf, "\\u%04x", cp);
        out += buf;
      }
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out + "\"";
}

} // namespace tessark::testing
