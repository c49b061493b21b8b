/*
 * Pulls one named string field out of each line holding a JSON object, either from a buffer in
 * memory or from a byte stream, and cuts buffers into ranges that fall on document boundaries.
 * Both readers find a line by its line feed, skip it if it holds nothing but line breaks, and pass
 * it to field_of, which checks the whole record. The first failure ends a reader: later calls
 * report the end of the documents. The text handed out lies in the parser's buffer, so it must be
 * used before the next call. The functions that compute ranges parse no JSON.
 */
#include "input/jsonl.hpp"

#include "input/documents.hpp"
#include "util/utf8.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstring>

namespace tessark::input {

// field_of tells simdjson that kPadding bytes after the line are readable, so that promise must
// cover what simdjson may read past the end.
static_assert(JsonlRecordParser::kPadding >= simdjson::SIMDJSON_PADDING);

struct JsonlRecordParser::State {
  simdjson::ondemand::parser parser;
  std::string field;
};

JsonlRecordParser::JsonlRecordParser(std::string_view field) : state_(std::make_unique<State>()) {
  state_->field = std::string(field);
}
// The special members are defaulted here because destroying or replacing the held State needs its
// complete type. A moved-from parser has no State left, so field() and field_of() must not be
// called on it.
JsonlRecordParser::~JsonlRecordParser() = default;
JsonlRecordParser::JsonlRecordParser(JsonlRecordParser&&) noexcept = default;
JsonlRecordParser& JsonlRecordParser::operator=(JsonlRecordParser&&) noexcept = default;

const std::string& JsonlRecordParser::field() const { return state_->field; }

namespace {

std::string invalid_json(simdjson::error_code error) {
  if (error == simdjson::UTF8_ERROR) return "invalid UTF-8";
  return std::string("invalid JSON: ") + simdjson::error_message(error);
}

// Whether `token` is a JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
// (of any size, as Python's json reads them).
bool is_json_number(std::string_view token) {
  // i moves over each part of the grammar in turn, and the token is a number only if i ends at its
  // last byte. For "-1.5e3" it stops at 2 after the integer part, 4 after the fraction and 6 after
  // the exponent, which is the full size.
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    return i > from;
  };
  if (i < token.size() && token[i] == '-') ++i;
  // A leading zero stands alone as the integer part: "01" leaves i at 1, no fraction or exponent
  // follows, and the final comparison with size 2 fails.
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == token.size();
}

// Reads a value whole. The On-Demand parser checks only what it is asked
// for; a member it skipped could hold "tru", "01" or "[1,]", which Python's
// json refuses.
simdjson::error_code check_value(simdjson::ondemand::value value) {
  using namespace simdjson;
  ondemand::json_type type;
  // The type is told from the value's first character alone, so each case below still has to read
  // the value to find out whether it is well formed.
  if (auto error = value.type().get(type)) return error;
  switch (type) {
  case ondemand::json_type::object: {
    ondemand::object object;
    if (auto error = value.get_object().get(object)) return error;
    for (auto member : object) {
      ondemand::field field;
      if (auto error = std::move(member).get(field)) return error;
      // The key itself is not used; unescaping it is what finds a bad escape sequence.
      std::string_view key;
      if (auto error = field.unescaped_key().get(key)) return error;
      if (auto error = check_value(field.value())) return error;
    }
    return SUCCESS;
  }
  case ondemand::json_type::array: {
    ondemand::array array;
    if (auto error = value.get_array().get(array)) return error;
    for (auto element : array) {
      ondemand::value item;
      if (auto error = std::move(element).get(item)) return error;
      if (auto error = check_value(item)) return error;
    }
    return SUCCESS;
  }
  case ondemand::json_type::string: {
    std::string_view text;
    return value.get_string().get(text);
  }
  case ondemand::json_type::number: {
    // The token's text is checked instead of being converted, so a number such as 1e999 passes
    // although no double can hold it. The raw token can carry trailing whitespace, which is
    // stripped first because is_json_number must match to the last byte.
    std::string_view token = value.raw_json_token();
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                              token.back() == '\r'))
      token.remove_suffix(1);
    return is_json_number(token) ? SUCCESS : NUMBER_ERROR;
  }
  case ondemand::json_type::boolean: {
    bool flag = false;
    return value.get_bool().get(flag);
  }
  case ondemand::json_type::null: {
    bool null = false;
    if (auto error = value.is_null().get(null)) return error;
    return null ? SUCCESS : N_ATOM_ERROR;
  }
  }
  return INCORRECT_TYPE;
}

} // namespace

std::expected<std::string_view, std::string> JsonlRecordParser::field_of(std::string_view line) {
  using namespace simdjson;
  ondemand::document doc;
  // The third argument is the readable size, not the line's: the caller must keep kPadding bytes
  // readable after the line. This call also does the structural pass and the UTF-8 check over the
  // whole line.
  error_code error =
      state_->parser.iterate(line.data(), line.size(), line.size() + kPadding).get(doc);
  if (error) return std::unexpected(invalid_json(error));
  ondemand::object object;
  error = doc.get_object().get(object);
  if (error == INCORRECT_TYPE) return std::unexpected("the record is not a JSON object");
  if (error) return std::unexpected(invalid_json(error));
  // Every member is read and checked, as Python's json reads the line: the
  // key's last occurrence is its value, and keys are compared unescaped
  // ("te\u0078t" is "text"). Unescaped strings stay valid until the next line.
  std::optional<std::expected<std::string_view, std::string>> found;
  for (auto member : object) {
    ondemand::field field;
    error = std::move(member).get(field);
    if (error) return std::unexpected(invalid_json(error));
    std::string_view key;
    error = field.unescaped_key().get(key);
    if (error) return std::unexpected(invalid_json(error));
    if (key != state_->field) {
      error = check_value(field.value());
      if (error) return std::unexpected(invalid_json(error));
      continue;
    }
    // Asking for the type does not consume the value, so it can still be read below as a string or
    // by check_value.
    ondemand::json_type type;
    error = field.value().type().get(type);
    if (error) return std::unexpected(invalid_json(error));
    if (type != ondemand::json_type::string) {
      // Malformed JSON is reported at once, ahead of the wrong type. The wrong type is only noted
      // in found, since a later occurrence of the key may replace it.
      error = check_value(field.value());
      if (error) return std::unexpected(invalid_json(error));
      found = std::unexpected("the value of key " + tessark::quoted(state_->field) +
                              " is not a string");
      continue;
    }
    std::string_view text;
    error = field.value().get_string().get(text);
    if (error) return std::unexpected(invalid_json(error));
    found = text;
  }
  // After the object only whitespace: a second value on the line is not
  // dropped unread.
  const char* rest = nullptr;
  // current_location fails once every token has been consumed, so success here means that
  // something is left, such as the 2 in {"a":1} 2.
  if (doc.current_location().get(rest) == SUCCESS)
    return std::unexpected("invalid JSON: more after the record's object");
  if (!found) return std::unexpected("the record has no key " + tessark::quoted(state_->field));
  return *found;
}

namespace {

// True for an empty line too, and for the lone carriage return that a blank CRLF line leaves. A
// line of spaces is not blank in this sense and goes to the parser.
bool only_line_breaks(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; });
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr size_t kKeptScratch = size_t(16) << 20;

} // namespace

Error jsonl_record_error(std::string_view path, std::string_view buffer,
                         const JsonlRecordError& error, uint64_t lines_before) {
  // error.offset is the start of the bad line, so only the line feeds of earlier lines are
  // counted. With lines_before 10 and two line feeds ahead of the offset, the line is 13.
  const size_t offset = std::min(error.offset, buffer.size());
  const uint64_t line =
      1 + lines_before + uint64_t(std::count(buffer.begin(), buffer.begin() + offset, '\n'));
  return Error(utf8::lossy(path) + ": line " + std::to_string(line) + ": " + error.reason,
               ErrorKind::Value);
}

JsonlDocuments::JsonlDocuments(std::string_view buffer, std::string_view field, size_t start,
                               size_t end)
    : buffer_(buffer), parser_(field), position_(start), end_(std::min(end, buffer.size())) {
  // Only a reader starting at byte 0 can meet the file's byte order mark; from a later start the
  // same bytes are left as part of the line.
  if (position_ == 0 &&
      buffer_.substr(0, std::min(end_, buffer_.size())).starts_with(kByteOrderMark))
    position_ = kByteOrderMark.size();
}

std::expected<std::optional<std::string_view>, JsonlRecordError> JsonlDocuments::next() {
  while (!finished_ && position_ < end_) {
    const size_t start = position_;
    const void* lf = std::memchr(buffer_.data() + start, '\n', end_ - start);
    // Without a line feed the line runs to end_, and position_ becomes end_ + 1, which the loop
    // condition takes as the end. A line feed as the last byte puts position_ at end_, so no extra
    // empty line follows it.
    const size_t line_end = lf ? size_t(static_cast<const char*>(lf) - buffer_.data()) : end_;
    position_ = line_end + 1;
    std::string_view line = buffer_.substr(start, line_end - start);
    if (only_line_breaks(line)) continue;
    // Checked before the copy below, so an oversized line costs no allocation.
    if (line.size() > kMaxDocumentBytes) {
      finished_ = true;
      return std::unexpected(JsonlRecordError{start, "a line longer than the limit of " +
                                                         std::to_string(kMaxDocumentBytes) +
                                                         " bytes"});
    }
    // The parser reads the line twice (a structural pass, then the strings
    // it is asked for), so it parses a copy: a mapped file truncated between
    // the two passes turns its pages to zeros, and a string scan running
    // into them must find our padding, not the end of the mapping. The copy
    // costs a memcpy of bytes about to be parsed anyway.
    scratch_.resize(line.size() + JsonlRecordParser::kPadding);
    std::memcpy(scratch_.data(), line.data(), line.size());
    std::memset(scratch_.data() + line.size(), ' ', JsonlRecordParser::kPadding);
    line = std::string_view(scratch_).substr(0, line.size());
    auto text = parser_.field_of(line);
    // The document is in the parser's own buffer now: a long line's copy is
    // given back rather than held while the document is encoded.
    if (scratch_.size() > kKeptScratch) std::string().swap(scratch_);
    if (!text) {
      finished_ = true;
      return std::unexpected(JsonlRecordError{start, std::move(text.error())});
    }
    // Set only when a document is returned, so skipped blank lines do not move it.
    record_start_ = start;
    return *text;
  }
  return std::nullopt;
}

StreamJsonlDocuments::StreamJsonlDocuments(ByteStream& stream, std::string_view field, size_t block)
    : stream_(stream), parser_(field), pending_(block) {}

Result<std::optional<std::string_view>> StreamJsonlDocuments::next() {
  while (!finished_) {
    // Taken afresh on each pass, because a fill may move the pending bytes or add to them.
    const std::string_view pending = pending_.view();
    const void* lf =
        search_start_ < pending.size()
            ? std::memchr(pending.data() + search_start_, '\n', pending.size() - search_start_)
            : nullptr;
    size_t line_size;
    if (lf) {
      line_size = size_t(static_cast<const char*>(lf) - pending.data());
    } else if (!end_of_stream_ || pending.empty()) {
      if (end_of_stream_) {
        finished_ = true;
        break;
      }
      // The bytes searched so far hold no line feed, so the next search starts after them. If 100
      // bytes are pending and a fill adds 50, only the last 50 are scanned; without this a long
      // line would be rescanned at every fill.
      search_start_ = pending.size();
      auto n = pending_.fill(stream_);
      if (!n) {
        finished_ = true;
        return fail(std::move(n.error()));
      }
      // The loop goes round once more after the end is seen, so that leftover bytes are handed out
      // as a last line.
      if (*n == 0) end_of_stream_ = true;
      continue;
    } else {
      line_size = pending.size(); // the last line has no line feed
    }
    std::string_view line = pending.substr(0, line_size);
    // The count goes up before blank lines are skipped, so line numbers in errors match the file.
    // The mark is removed before the blank test, so a stream holding nothing else yields no
    // document.
    if (line_number_++ == 0 && line.starts_with(kByteOrderMark))
      line.remove_prefix(kByteOrderMark.size());
    search_start_ = 0;
    // Consuming moves no bytes, so `line` (and the padding after it) stays
    // readable until the next fill.
    pending_.consume(std::min(line_size + 1, pending.size()));
    if (only_line_breaks(line)) continue;
    auto text = parser_.field_of(line);
    if (!text) {
      finished_ = true;
      return fail(utf8::lossy(stream_.path()) + ": line " + std::to_string(line_number_) + ": " +
                      text.error(),
                  ErrorKind::Value);
    }
    return *text;
  }
  return std::nullopt;
}

// Returns offsets whose neighbours bound the windows. Each inner bound follows the first line feed
// at or after j * step, so "ab\ncd\nef\n" with n = 3 has step 3 and gives 0, 6, 9, 9. Bounds can
// repeat, which makes empty windows, and there are fewer than n windows when no line feed is left.
// With n = 0 the whole buffer is one window.
std::vector<size_t> line_windows(std::string_view buffer, size_t n) {
  const size_t length = buffer.size();
  if (length == 0) return {};
  std::vector<size_t> bounds = {0};
  const size_t step = n > 0 ? length / n : length;
  for (size_t j = 1; j < n; ++j) {
    const size_t x = j * step;
    const void* lf = std::memchr(buffer.data() + x, '\n', length - x);
    if (!lf) break;
    bounds.push_back(size_t(static_cast<const char*>(lf) - buffer.data()) + 1);
  }
  bounds.push_back(length);
  return bounds;
}

std::vector<std::pair<size_t, size_t>>
file_ranges(std::string_view file, const DocumentFormat& format, size_t chunk_size) {
  return file_ranges(file, format, chunk_size, 0, file.size());
}

std::vector<std::pair<size_t, size_t>> file_ranges(std::string_view file,
                                                   const DocumentFormat& format, size_t chunk_size,
                                                   size_t begin, size_t end) {
  // This is the end offset in file, not the size of the part being cut; what remains is length -
  // s.
  const size_t length = end;
  std::vector<std::pair<size_t, size_t>> ranges;
  const std::string_view separator = format.separator_bytes();
  if (format.is_jsonl()) {
    size_t s = begin;
    while (s < length) {
      // Comparing with the remainder avoids a sum that could overflow, and it guarantees that s +
      // chunk_size below lies before length. For "ab\ncd\nef\n" and chunk size 3 the ranges are
      // [0, 6) and [6, 9): the search starts at byte 3 and finds the line feed at 5.
      if (chunk_size >= length - s) {
        ranges.emplace_back(s, length);
        break;
      }
      const size_t from = s + chunk_size;
      const void* lf = std::memchr(file.data() + from, '\n', length - from);
      if (!lf) {
        ranges.emplace_back(s, length);
        break;
      }
      const size_t p = size_t(static_cast<const char*>(lf) - file.data());
      ranges.emplace_back(s, p + 1);
      s = p + 1;
    }
  } else if (!separator.empty()) {
    const SeparatorSearch search(separator);
    const size_t k = separator.size();
    size_t s = begin;
    while (s < length) {
      // The second test ends the cutting when fewer than k bytes lie beyond the chunk, too few to
      // hold a separator.
      if (chunk_size >= length - s || length - s - chunk_size < k) {
        ranges.emplace_back(s, length);
        break;
      }
      // The cut must be at an occurrence a scan from s takes, so that the
      // documents of the ranges are those of the whole file.
      const size_t q = search.find_taken(file, s, s + chunk_size, length);
      if (q == SeparatorSearch::npos) {
        ranges.emplace_back(s, length);
        break;
      }
      // The separator at the cut belongs to neither range, so these ranges have gaps of k bytes,
      // whereas JSONL ranges touch and keep their line feeds.
      ranges.emplace_back(s, q);
      s = q + k;
    }
  } else {
    ranges.emplace_back(begin, length);
  }
  // An empty input still gives one empty range, so the result has at least one element.
  if (ranges.empty()) ranges.emplace_back(begin, begin);
  return ranges;
}

} // namespace tessark::input
