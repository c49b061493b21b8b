// Separator splitting: the documents of a text are the same whether it is
// read whole (SeparatorDocuments), cut into ranges for parallel work
// (file_ranges, split_at_separators) or streamed in small blocks, for any
// separator, self-overlapping ones included.
#include "fuzz_targets.hpp"
#include "input/documents.hpp"
#include "input/file_source.hpp"
#include "input/jsonl.hpp"

#include <string>
#include <vector>

namespace tessark::fuzz {

namespace {

using Texts = std::vector<std::string>;

Texts whole(std::string_view buffer, std::string_view separator) {
  Texts out;
  input::SeparatorDocuments documents(buffer, separator, 0, buffer.size());
  // The reference list for the other readers. It has no filter for empty documents, while
  // in_ranges and streamed drop theirs, so the lists agree only if next() never yields an empty
  // range.
  while (auto range = documents.next())
    out.emplace_back(buffer.substr(range->first, range->second - range->first));
  return out;
}

Texts in_ranges(std::string_view buffer, std::string_view separator, size_t chunk) {
  Texts out;
  const input::DocumentFormat format = input::DocumentFormat::text(std::string(separator));
  for (const auto& [start, end] : input::file_ranges(buffer, format, chunk)) {
    auto done = input::for_each_range_document(buffer, format, start, end,
                                               [&](std::string_view document, size_t) {
                                                 if (!document.empty()) out.emplace_back(document);
                                               });
    FUZZ_CHECK(done.has_value());
  }
  return out;
}

Texts in_splits(std::string_view buffer, std::string_view separator, size_t n) {
  Texts out;
  const auto splits = input::split_at_separators(buffer, separator, n);
  size_t previous_end = 0;
  for (const auto& [start, end] : splits) {
    // Splits may leave gaps but must be in order, apart and inside the buffer; otherwise the
    // length below could wrap or substr could throw.
    FUZZ_CHECK(start >= previous_end && start <= end && end <= buffer.size());
    previous_end = end;
    // Each split is read as a text of its own, so a cut inside a document would change the list.
    for (Texts part = whole(buffer.substr(start, end - start), separator); auto& text : part)
      out.push_back(std::move(text));
  }
  return out;
}

Texts streamed(std::string_view buffer, std::string_view separator, size_t block) {
  Texts out;
  auto stream = input::memory_stream(buffer);
  input::StreamSeparatorDocuments documents(*stream, separator, block);
  for (;;) {
    auto document = documents.next();
    // The stream reads from memory, so a failed read counts as a fault, not as an end.
    FUZZ_CHECK(document.has_value());
    if (!*document) break;
    if (!(*document)->empty()) out.emplace_back(**document);
  }
  return out;
}

} // namespace

int separators(const uint8_t* data, size_t size) {
  // Byte 0: separator length (0 to 7) and how finely to cut; then the
  // separator, then the text.
  if (size < 2) return 0;
  // Capped by the bytes left after the two header bytes: with data[0] = 13 and size 5, 13 % 8 = 5
  // becomes 3, and the text is empty.
  const size_t length = std::min<size_t>(data[0] % 8, size - 2);
  // From 1 to 16, so no reader gets zero: data[1] = 35 gives 4, used as the chunk, the number of
  // splits and, times 8, a stream block of 32.
  const size_t fineness = 1 + data[1] % 16;
  const std::string_view separator = as_text(data + 2, length);
  const std::string_view buffer = as_text(data + 2 + length, size - 2 - length);
  const Texts expected = whole(buffer, separator);
  FUZZ_CHECK(in_ranges(buffer, separator, fineness) == expected);
  FUZZ_CHECK(streamed(buffer, separator, 8 * fineness) == expected);
  // With an empty separator only the range and stream readers are compared.
  if (!separator.empty()) FUZZ_CHECK(in_splits(buffer, separator, fineness) == expected);
  return 0;
}

} // namespace tessark::fuzz
