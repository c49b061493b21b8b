/*
 * Turns rank file text into an ordered token list, and that list into a tokenizer. A load runs
 * from load_rank_file through read_rank_file, which checks the encoding, to parse_rank_file, and
 * the tokens come back in a vector whose index is the rank. The first failure ends the load and
 * travels up as an Error, so no partial list gets out. The path functions at the end are separate
 * from loading: they work out where the default file belongs without checking that it exists.
 */
#include "load_tokenizer/rank_file.hpp"

#include "util/base64.hpp"
#include "util/file.hpp"
#include "util/utf8.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tessark::load {
namespace {

// The field without leading and trailing Unicode whitespace (valid UTF-8).
std::string_view trim(std::string_view field) {
  const auto* s = reinterpret_cast<const uint8_t*>(field.data());
  const size_t n = field.size();
  // begin == n means no visible character has been seen yet, so blank input gives an empty view.
  // For " 12 " the loop ends with begin 1 and end 3, which keeps "12".
  size_t begin = n, end = 0;
  for (size_t i = 0; i < n;) {
    const utf8::Decoded d = utf8::decode(s + i, n - i);
    if (!utf8::is_white_space(d.cp)) {
      if (begin == n) begin = i;
      end = i + d.len;
    }
    i += d.len;
  }
  return begin == n ? std::string_view() : field.substr(begin, end - begin);
}

// An unsigned 32-bit decimal number with an optional leading "+".
bool parse_rank(std::string_view text, uint32_t& out) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
    // Checking after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit sum cannot wrap however long the text is.
    if (v > 0xFFFFFFFFu) return false;
  }
  out = uint32_t(v);
  return true;
}

// Takes the zero-based line index and reports it counted from 1.
std::unexpected<Error> malformed(size_t line, const std::string& what) {
  return fail("Malformed rank file: line " + std::to_string(line + 1) + " " + what);
}

} // namespace

Result<std::vector<std::string>> parse_rank_file(std::string_view contents) {
  std::vector<std::string> tokens;
  size_t pos = 0;
  size_t line = 0;
  while (pos < contents.size()) {
    size_t eol = contents.find('\n', pos);
    const size_t next = eol == std::string_view::npos ? contents.size() : eol + 1;
    // A last line without a line feed runs to the end of the contents. A final line feed adds no
    // empty line, because the loop stops once pos reaches the size.
    if (eol == std::string_view::npos) eol = contents.size();
    std::string_view text = contents.substr(pos, eol - pos);
    if (eol < contents.size() && !text.empty() && text.back() == '\r') text.remove_suffix(1);
    pos = next;

    // The first space splits the line, and further spaces go to the rank field, where trim drops
    // them. An empty line has no space and is refused.
    const size_t space = text.find(' ');
    if (space == std::string_view::npos)
      return malformed(line, "has no space between the token and its rank");
    const std::string_view rank_text = trim(text.substr(space + 1));
    uint32_t rank = 0;
    if (!parse_rank(rank_text, rank))
      return malformed(line, "has an invalid rank " + quoted(rank_text));
    // Ranks must run 0, 1, 2 and so on without gaps or repeats, because push_back makes the
    // position the rank. A first line with rank 5 fails with "has rank 5, expected 0".
    if (rank != line) {
      return malformed(line,
                       "has rank " + std::to_string(rank) + ", expected " + std::to_string(line));
    }
    auto token = base64_decode(text.substr(0, space));
    if (!token) {
      Error error("Malformed rank file: line " + std::to_string(line + 1) +
                  " has an invalid base64 token " + quoted(text.substr(0, space)));
      return fail(std::move(error).caused_by(std::move(token.error())));
    }
    tokens.push_back(std::move(*token));
    ++line;
  }
  return tokens;
}

Result<std::vector<std::string>> read_rank_file(const std::filesystem::path& path) {
  auto contents = file::read_file(path.string());
  if (!contents)
    return fail(Error("Failed to read " + path.string()).caused_by(std::move(contents.error())));
  const auto* s = reinterpret_cast<const uint8_t*>(contents->data());
  const size_t valid = utf8::valid_prefix(s, contents->size());
  if (valid != contents->size()) {
    // Line feeds before the first invalid byte give its zero-based line.
    const size_t line =
        size_t(std::count(contents->begin(), contents->begin() + long(valid), '\n'));
    Error error("stream did not contain valid UTF-8");
    return fail(
        std::move(error).caused_by(Error("invalid UTF-8 at line " + std::to_string(line + 1) +
                                         ", byte offset " + std::to_string(valid))));
  }
  return parse_rank_file(*contents);
}

Result<bpe::Tokenizer> load_rank_file(const std::filesystem::path& path) {
  auto tokens = read_rank_file(path);
  if (!tokens) return fail(std::move(tokens.error()));
  // Counted before the vector is moved into from_ranks. With 3 ranks the ids are 0 to 2 and the
  // special token gets 3, so count itself has to stay below kNoToken.
  const size_t count = tokens->size();
  if (count >= bpe::kNoToken) return fail("Rank file has too many lines: " + std::to_string(count));
  auto tokenizer = bpe::Tokenizer::from_ranks(std::move(*tokens));
  if (!tokenizer) return fail(std::move(tokenizer.error()));
  auto added = tokenizer->add_special_token("<|endoftext|>", bpe::TokenId(count));
  if (!added) return fail(std::move(added.error()));
  return std::move(*tokenizer);
}

Result<std::filesystem::path> home_directory() {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    if (const char* value = std::getenv(name); value && *value) return std::filesystem::path(value);
  }
  struct passwd entry;
  struct passwd* found = nullptr;
  std::string buffer(16384, '\0');
  // getpwuid_r also returns 0 when the user has no entry, leaving found null. The strings of entry
  // live in buffer, so the path is built from pw_dir before buffer goes away.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return fail("Could not determine the home directory: USERPROFILE and HOME are not set and the "
              "current user has no home directory entry");
}

Result<std::filesystem::path> default_tokenizer_path() {
  auto home = home_directory();
  if (!home) return fail(std::move(home.error()));
  return *home / "data" / "tokenizers/r50k_base.tiktoken";
}

} // namespace tessark::load
