#include "encode/chunks.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstring>

namespace tessark::encode {

size_t chunk_size(size_t total_bytes, size_t threads) {
  const size_t per_chunk = total_bytes / (16 * std::max<size_t>(threads, 1));
  return std::max(per_chunk, kMinChunkBytes);
}

std::vector<WorkChunk> make_work_chunks(std::span<const std::string_view> documents,
                                        size_t chunk_size, const pretok::SpacedTokens* spaced) {
  std::vector<WorkChunk> chunks;
  DocumentsChunk group;
  size_t group_bytes = 0;
  auto emit_group = [&] {
    if (group.count > 0) chunks.emplace_back(group);
    group = DocumentsChunk{};
    group_bytes = 0;
  };
  for (size_t i = 0; i < documents.size(); ++i) {
    const std::string_view document = documents[i];
    const size_t length = document.size();
    if (!spaced || length <= 2 * chunk_size) {
      if (group.count == 0) group.first = i;
      ++group.count;
      group_bytes += length;
      if (group_bytes >= chunk_size) emit_group();
      continue;
    }
    emit_group();
    const auto* text = reinterpret_cast<const uint8_t*>(document.data());
    size_t s = 0;
    bool first = true;
    while (length - s > chunk_size + 1) {
      const auto w = pretok::find_safe_split(text, length, s + chunk_size, *spaced);
      if (!w) break;
      chunks.emplace_back(FragmentChunk{i, s, *w, first});
      first = false;
      s = *w;
    }
    chunks.emplace_back(FragmentChunk{i, s, length, first});
  }
  emit_group();
  return chunks;
}

Result<TokenRows> assemble_rows(std::vector<ChunkOutput>&& outputs) {
  TokenRows rows;
  size_t documents = 0;
  for (const ChunkOutput& out : outputs) documents += out.continuation ? 0 : out.counts.size();
  rows.counts.reserve(documents);
  std::vector<size_t> offsets(outputs.size() + 1, 0);
  for (size_t k = 0; k < outputs.size(); ++k) {
    ChunkOutput& out = outputs[k];
    offsets[k + 1] = offsets[k] + out.tokens.size();
    if (!out.continuation) {
      rows.counts.insert(rows.counts.end(), out.counts.begin(), out.counts.end());
      continue;
    }
    if (rows.counts.empty()) return fail("continuation fragment before any document");
    for (const int64_t count : out.counts) rows.counts.back() += count;
  }
  const size_t total = offsets.back();
  if (outputs.size() == 1) {
    rows.tokens = std::move(outputs[0].tokens);
  } else if (total > 0) {
    // Large pages: the copy threads fault in 2 MiB at a time instead of 4 KiB.
    rows.tokens = PageBuffer<TokenId>::for_overwrite(total, pages::Backing::Huge);
    TokenId* flat = rows.tokens.data();
    auto copy = [&](size_t k) {
      PageBuffer<TokenId>& part = outputs[k].tokens;
      if (!part.empty()) std::memcpy(flat + offsets[k], part.data(), part.size() * sizeof(TokenId));
      part.release();
    };
    constexpr size_t kParallelCopy = size_t(1) << 16; // ids; below this one thread is faster
    if (total < kParallelCopy) {
      for (size_t k = 0; k < outputs.size(); ++k) copy(k);
    } else {
      oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<size_t>(0, outputs.size(), 1),
                                [&](const oneapi::tbb::blocked_range<size_t>& r) {
                                  for (size_t k = r.begin(); k != r.end(); ++k) copy(k);
                                });
    }
  }
  outputs.clear();
  return rows;
}

std::vector<TokenId>& chunk_scratch() {
  thread_local std::vector<TokenId> ids;
  return ids;
}

void finish_chunk(ChunkOutput& out, std::vector<TokenId>& ids) {
  out.tokens = PageBuffer<TokenId>::copy_of(ids);
  constexpr size_t kKeep = size_t(4) << 20; // ids (16 MiB)
  if (ids.capacity() > kKeep) {
    std::vector<TokenId>().swap(ids);
  } else {
    ids.clear();
  }
}

namespace {

bool continuation(const uint8_t* s, size_t n, size_t k, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
  return k < n && s[k] >= lo && s[k] <= hi;
}

} // namespace

std::optional<std::string> utf8_error(std::string_view text) {
  if (simdjson::validate_utf8(text.data(), text.size())) return std::nullopt;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Width by the lead byte, the allowed range of the second byte, then
    // plain continuation bytes: the bad sequence is as long as the prefix
    // that could still have become a character.
    size_t width = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    size_t bad = 0;
    if (width == 0) {
      bad = 1;
    } else {
      for (size_t k = 1; k < width; ++k) {
        if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
        if (!(k == 1 ? continuation(s, n, i + 1, lo, hi) : continuation(s, n, i + k))) {
          bad = k;
          break;
        }
      }
    }
    if (bad > 0)
      return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " +
             std::to_string(i);
    i += width;
  }
  return std::nullopt; // unreachable: the fast check said invalid
}

Error invalid_utf8_error(const std::string& reason) {
  return Error("invalid UTF-8 in document: " + reason, ErrorKind::Value);
}

} // namespace tessark::encode
