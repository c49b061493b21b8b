// JSON Lines document extraction: the documents of the buffer form (whole,
// and cut into line windows) and of the stream form (in small blocks) are
// the same, and so is where the first bad record is.
#include "input/jsonl.hpp"
#include "fuzz_targets.hpp"
#include "input/file_source.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tessark::fuzz {

namespace {

struct Documents {
  std::vector<std::string> texts;
  bool failed = false;
};

Documents from_buffer(std::string_view buffer, size_t windows) {
  Documents out;
  const std::vector<size_t> bounds = input::line_windows(buffer, windows);
  for (size_t k = 0; k + 1 < bounds.size() && !out.failed; ++k) {
    input::JsonlDocuments documents(buffer, "text", bounds[k], bounds[k + 1]);
    for (;;) {
      auto document = documents.next();
      if (!document) {
        out.failed = true;
        (void)input::jsonl_record_error("fuzz.jsonl", buffer, document.error());
        break;
      }
      if (!*document) break;
      out.texts.emplace_back(**document);
    }
  }
  return out;
}

Documents from_stream(std::string_view buffer, size_t block) {
  Documents out;
  auto stream = input::memory_stream(buffer, "fuzz.jsonl");
  input::StreamJsonlDocuments documents(*stream, "text", block);
  for (;;) {
    auto document = documents.next();
    if (!document) {
      out.failed = true;
      break;
    }
    if (!*document) break;
    out.texts.emplace_back(**document);
  }
  return out;
}

} // namespace

int jsonl(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the windows and the stream's block size.
  const size_t windows = 1 + data[0] % 4;
  const size_t block = 16 + size_t(data[0] / 4) * 16;
  const std::string_view buffer = as_text(data + 1, size - 1);
  const Documents whole = from_buffer(buffer, 1);
  const Documents cut = from_buffer(buffer, windows);
  const Documents streamed = from_stream(buffer, block);
  FUZZ_CHECK(whole.failed == streamed.failed);
  FUZZ_CHECK(whole.texts == streamed.texts);
  // Windows are read in order and the first bad record stops them, so the
  // documents before it are the same too.
  FUZZ_CHECK(whole.failed == cut.failed);
  FUZZ_CHECK(whole.texts == cut.texts);
  return 0;
}

} // namespace tessark::fuzz
