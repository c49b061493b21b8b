/*
 * Reads rank files, where a line holds a base64 token and its rank, and builds a Tokenizer from
 * them. load_rank_file reads the text, compares its hash with the known public encodings, parses
 * it into a vector indexed by rank, settles the split and the special tokens, and then constructs
 * the tokenizer. A setting given by the caller wins over that of a recognised encoding, which wins
 * over the r50k defaults. An empty string in the vector stands for a rank without a token, and
 * both the special token check and the rank count depend on that.
 */
#include "load_tokenizer/rank_file.hpp"

#include "pretokenize/split_patterns.hpp"
#include "util/base64.hpp"
#include "util/file.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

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
  // `begin` equal to n means no visible character has been met yet. `end` moves with each one, so
  // whitespace inside the field survives: " 12 " gives begin 1 and end 3.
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
  // Only one sign is dropped: "+5" is 5, but "++5" fails at the second "+". A lone "+" is caught
  // by the empty test that follows.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
    // Tested after each digit so that `v` cannot wrap at 64 bits, however long the text is.
    // 4294967295 passes and 4294967296 does not; `out` is written only on success.
    if (v > 0xFFFFFFFFu) return false;
  }
  out = uint32_t(v);
  return true;
}

// Takes a line index counted from 0 and reports it counted from 1.
std::unexpected<Error> malformed(size_t line, const std::string& what) {
  return fail("Malformed rank file: line " + std::to_string(line + 1) + " " + what);
}

} // namespace

// Works in two passes because the vector's size depends on the largest rank: the first decodes the
// lines, the second puts the tokens in place. The result has a slot for each rank from 0 to the
// largest, with empty strings in the gaps, and is empty for empty contents.
Result<std::vector<std::string>> parse_rank_file(std::string_view contents) {
  struct Line {
    uint32_t rank;
    std::string token;
  };
  std::vector<Line> lines;
  size_t pos = 0;
  uint32_t largest = 0;
  while (pos < contents.size()) {
    size_t eol = contents.find('\n', pos);
    // The last line may lack its newline, and a final newline starts no further line because the
    // loop ends there. A blank line elsewhere is an error, as it has no space in it.
    const size_t next = eol == std::string_view::npos ? contents.size() : eol + 1;
    if (eol == std::string_view::npos) eol = contents.size();
    std::string_view text = contents.substr(pos, eol - pos);
    if (eol < contents.size() && !text.empty() && text.back() == '\r') text.remove_suffix(1);
    pos = next;

    // Each earlier line was either stored or ended the parse, so the count of stored lines is also
    // this line's index. Skipping a line without storing it would break the numbers in the
    // messages.
    const size_t line = lines.size();
    const size_t space = text.find(' ');
    if (space == std::string_view::npos)
      return malformed(line, "has no space between the token and its rank");
    // tiktoken finds one field on such a line and refuses it; taken as a gap
    // it would hide the line's rank.
    if (space == 0) return malformed(line, "has an empty token");
    // The first space ends the token and the rest is the rank. Extra spaces around the rank are
    // trimmed, but a third field stays in the text and makes the rank invalid.
    const std::string_view rank_text = trim(text.substr(space + 1));
    uint32_t rank = 0;
    if (!parse_rank(rank_text, rank))
      return malformed(line, "has an invalid rank " + quoted(rank_text));
    auto token = base64_decode(text.substr(0, space));
    if (!token) {
      Error error("Malformed rank file: line " + std::to_string(line + 1) +
                  " has an invalid base64 token " + quoted(text.substr(0, space)));
      return fail(std::move(error).caused_by(std::move(token.error())));
    }
    largest = std::max(largest, rank);
    lines.push_back({rank, std::move(*token)});
  }
  // Bounds the allocation below by the size of the file, so that one huge rank in a short file
  // cannot ask for billions of strings. Gaps are still allowed: with 10 lines the limit is 2 * 10
  // + 1024 = 1044, so 1043 passes and 1044 is refused.
  if (!lines.empty() && largest >= 2 * lines.size() + 1024) {
    const auto far =
        std::find_if(lines.begin(), lines.end(), [&](const Line& l) { return l.rank == largest; });
    return malformed(size_t(far - lines.begin()), "has rank " + std::to_string(largest) +
                                                      ", far past the number of lines (" +
                                                      std::to_string(lines.size()) + ")");
  }
  std::vector<std::string> tokens(lines.empty() ? 0 : size_t(largest) + 1);
  // Storing line + 1 leaves 0 free to mean that no line has given the rank, and the stored number
  // can go into the message as it is.
  std::vector<uint32_t> line_of(tokens.size(), 0); // line + 1 that gave the rank
  for (size_t line = 0; line < lines.size(); ++line) {
    const uint32_t rank = lines[line].rank;
    if (line_of[rank]) {
      return malformed(line, "has rank " + std::to_string(rank) + ", given on line " +
                                 std::to_string(line_of[rank]) + " already");
    }
    line_of[rank] = uint32_t(line + 1);
    tokens[rank] = std::move(lines[line].token);
  }
  return tokens;
}

namespace {

// The whole file, checked to be UTF-8 (read_rank_file's errors).
Result<std::string> read_contents(const std::filesystem::path& path) {
  auto contents = file::read_file(path.string());
  if (!contents)
    return fail(Error("Failed to read " + path.string()).caused_by(std::move(contents.error())));
  const auto* s = reinterpret_cast<const uint8_t*>(contents->data());
  const size_t valid = utf8::valid_prefix(s, contents->size());
  if (valid != contents->size()) {
    // Counting the newlines before the first bad byte gives its line index; the message adds 1.
    const size_t line =
        size_t(std::count(contents->begin(), contents->begin() + long(valid), '\n'));
    Error error("stream did not contain valid UTF-8");
    return fail(
        std::move(error).caused_by(Error("invalid UTF-8 at line " + std::to_string(line + 1) +
                                         ", byte offset " + std::to_string(valid))));
  }
  return std::move(*contents);
}

std::unexpected<Error> bad_special(std::string_view content, const std::string& what) {
  return fail("special token " + quoted(content) + " " + what, ErrorKind::Value);
}

// Special tokens must be non-empty and have ids of their own.
Result<void> check_special_tokens(const SpecialTokenList& specials,
                                  const std::vector<std::string>& ranks) {
  // The views point into `specials`, which outlives this map, so no content is copied.
  boost::unordered_flat_map<bpe::TokenId, std::string_view> owner;
  for (const auto& [content, id] : specials) {
    if (content.empty()) return fail("a special token cannot be empty", ErrorKind::Value);
    if (id == bpe::kNoToken) return bad_special(content, "has id 4294967295, which names no token");
    // An id below the largest rank is fine if it falls in a gap. p50k_base needs this: it has
    // 50280 ranks, yet its special token has id 50256.
    if (id < ranks.size() && !ranks[id].empty())
      return bad_special(content, "has id " + std::to_string(id) + ", a rank of the file");
    if (auto [it, fresh] = owner.emplace(id, content); !fresh) {
      return bad_special(content,
                         "has id " + std::to_string(id) + ", as " + quoted(it->second) + " has");
    }
  }
  return {};
}

} // namespace

Result<std::vector<std::string>> read_rank_file(const std::filesystem::path& path) {
  auto contents = read_contents(path);
  if (!contents) return fail(std::move(contents.error()));
  return parse_rank_file(*contents);
}

// The table is static, so the span and the pointers public_encoding_of returns stay valid after
// the call. Recognition rests on the digest alone; the rank count at the end of each entry serves
// the hint in guessed_settings.
std::span<const PublicEncoding> public_encodings() {
  static const PublicEncoding kEncodings[] = {
      {"r50k_base",
       "306cd27f03c1a714eca7108e03d66b7dc042abe8c258b44c199a7ed9838dd930",
       "r50k",
       {{"<|endoftext|>", 50256}},
       50256},
      {"p50k_base",
       "94b5ca7dff4d00767bc256fdd1b27e5b17361d7b8a5f968547f9f23eb70d2069",
       "r50k",
       {{"<|endoftext|>", 50256}},
       50280},
      {"cl100k_base",
       "223921b76ee99bde995b7ff738513eef100fb51d18c93597a113bcffe865b2a7",
       "cl100k",
       {{"<|endoftext|>", 100257},
        {"<|fim_prefix|>", 100258},
        {"<|fim_middle|>", 100259},
        {"<|fim_suffix|>", 100260},
        {"<|endofprompt|>", 100276}},
       100256},
      {"o200k_base",
       "446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d",
       "o200k",
       {{"<|endoftext|>", 199999}, {"<|endofprompt|>", 200018}},
       199998},
  };
  return kEncodings;
}

// The digest covers the exact bytes, so a copy with changed line ends is not recognised even if it
// parses to the same ranks. Returns null when no entry matches.
const PublicEncoding* public_encoding_of(std::string_view contents) {
  const std::string digest = sha256_hex(contents);
  for (const PublicEncoding& encoding : public_encodings()) {
    if (encoding.sha256 == digest) return &encoding;
  }
  return nullptr;
}

namespace {

// load_rank_file's sentence for a file that is no public encoding, saying
// what it gets for the settings left out and why.
std::string guessed_settings(const std::filesystem::path& path,
                             const std::vector<std::string>& tokens,
                             const RankFileSettings& settings, const SpecialTokenList& specials) {
  // Gaps are empty strings and are not counted, which makes the number comparable with the
  // table's.
  const size_t ranks = size_t(
      std::count_if(tokens.begin(), tokens.end(), [](const std::string& t) { return !t.empty(); }));
  std::string names, like;
  for (const PublicEncoding& encoding : public_encodings()) {
    names += (names.empty() ? "" : ", ") + std::string(encoding.name);
    if (encoding.ranks == ranks)
      like = "; it has as many ranks as " + std::string(encoding.name) + " (" +
             std::to_string(ranks) + "): a changed copy of it?";
  }
  std::vector<std::string> gets;
  if (!settings.split) gets.push_back("the r50k split");
  if (!settings.special_tokens) {
    gets.push_back("the special token " + tessark::quoted(specials.front().first) + " with id " +
                   std::to_string(specials.front().second));
  }
  // The caller must have left out at least one of the two settings, or `gets` is empty here and
  // has no front. Likewise `specials` must hold the default token when special_tokens was left
  // out.
  std::string got = gets.front();
  if (gets.size() == 2) got += " and " + gets.back();
  std::string keywords = !settings.split && !settings.special_tokens
                             ? "pattern= and special_tokens="
                         : !settings.split ? "pattern="
                                           : "special_tokens=";
  return path.string() + " is none of the public encodings (its SHA-256 is that of none of " +
         names + like + "), so it gets " + got + "; pass " + keywords + " to choose instead";
}

} // namespace

Result<bpe::Tokenizer> load_rank_file(const std::filesystem::path& path,
                                      const RankFileSettings& settings, std::string* guessed) {
  auto contents = read_contents(path);
  if (!contents) return fail(std::move(contents.error()));
  // Needs the raw bytes, so it has to come before the contents are cleared below.
  const PublicEncoding* known = public_encoding_of(*contents);
  auto tokens = parse_rank_file(*contents);
  if (!tokens) return fail(std::move(tokens.error()));
  // The tokens are decoded copies, so the file text can be released before the tokenizer is built.
  contents->clear();
  contents->shrink_to_fit();

  pretok::PretokenizerKind kind = pretok::PretokenizerKind::R50k;
  if (settings.split) {
    kind = settings.split->kind;
  } else if (known) {
    // A recognised encoding whose split is not available is an error. Falling back to r50k would
    // cut text differently from what its ranks expect.
    auto own = pretok::kind_for_pattern(known->pattern);
    if (!own) {
      return fail(Error(std::string(known->name) + " needs the " + std::string(known->pattern) +
                        " split, which this build does not have")
                      .caused_by(std::move(own.error())));
    }
    kind = *own;
  }
  SpecialTokenList specials;
  if (settings.special_tokens) {
    specials = *settings.special_tokens;
  } else if (known) {
    specials = known->special_tokens;
  } else {
    // The vector's size is one past the largest rank, so this id cannot clash with a rank: ranks 0
    // to 99 give id 100.
    specials = {{"<|endoftext|>", bpe::TokenId(tokens->size())}};
  }
  // Must run before from_ranks, which takes the tokens away by move; guessed_settings below reads
  // them as well.
  if (auto checked = check_special_tokens(specials, *tokens); !checked)
    return fail(std::move(checked.error()));
  if (guessed) {
    // Cleared even when there is nothing to report, so a non-empty string after a successful load
    // means that defaults were guessed.
    guessed->clear();
    if (!known && (!settings.split || !settings.special_tokens))
      *guessed = guessed_settings(path, *tokens, settings, specials);
  }

  auto tokenizer = bpe::Tokenizer::from_ranks(std::move(*tokens), kind);
  if (!tokenizer) return fail(std::move(tokenizer.error()));
  // from_ranks gets only the kind; a caller's own regex is set on the finished tokenizer.
  if (settings.split && settings.split->regex) tokenizer->set_regex_split(settings.split->regex);
  auto added = tokenizer->add_special_tokens(specials);
  if (!added) return fail(std::move(added.error()));
  return std::move(*tokenizer);
}

Result<std::filesystem::path> home_directory() {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    // A variable that is set but empty counts as unset, and USERPROFILE is tried before HOME.
    if (const char* value = std::getenv(name); value && *value) return std::filesystem::path(value);
  }
  struct passwd entry;
  struct passwd* found = nullptr;
  std::string buffer(16384, '\0');
  // getpwuid_r can return 0 and still find no entry, hence the separate test of `found`. The
  // strings of the entry live in `buffer`, so the path has to be copied out before this function
  // returns.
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

Result<bpe::Tokenizer> load_default_rank_file(std::string* guessed) {
  auto path = default_tokenizer_path();
  if (!path) return fail(std::move(path.error()));
  std::error_code error;
  // If the existence check itself fails, the load is tried anyway, so that its read error carries
  // the system's reason. The long message below is for a file that is definitely absent.
  if (std::filesystem::exists(*path, error) || error) return load_rank_file(*path, {}, guessed);
  return fail("Failed to read " + path->string() +
              ": no such file. BPETokenizer() reads the r50k_base rank file from there; "
              "put tiktoken's published r50k_base.tiktoken (the file tiktoken's \"r50k_base\" "
              "encoding loads) at that path, or load a file of your own with "
              "BPETokenizer.from_tiktoken(path) or BPETokenizer.from_hf(path). Nothing is "
              "downloaded.");
}

} // namespace tessark::load
