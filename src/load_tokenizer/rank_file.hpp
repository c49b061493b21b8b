// Reader of tiktoken rank files: one "<base64 token> <rank>" per line.
// Loading one gives a byte-level Tokenizer with merges derived from the
// ranks, a split pattern and special tokens: those of the public encoding
// the file is (recognised by its SHA-256), else the r50k split and
// "<|endoftext|>" as the id after the last rank; the caller may set either.
//
// Ranks are read as tiktoken reads them: pairs of a token and its rank, in
// any order, with gaps allowed (p50k_base has one, where its special token
// sits). A missing rank is simply no mergeable token, and the vocabulary
// size counts the special tokens: one past the largest rank or special id.
#pragma once

#include "bpe/byte_level.hpp"
#include "pretokenize/kind.hpp"
#include "pretokenize/split_patterns.hpp"
#include "util/error.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessark::load {

// The tokens of a rank file's contents: entry r is the token of rank r,
// empty where no line gives rank r. Malformed lines are errors that name the
// line (counted from 1), and so is a rank given twice. Ranks past twice the
// number of lines plus 1024 are refused, so a short file cannot ask for a
// huge vocabulary.
Result<std::vector<std::string>> parse_rank_file(std::string_view contents);

// Reads the whole file, then parses it. A file that cannot be opened or read
// fails with "Failed to read <path>" and the file error ("<path>: <reason>",
// util/file.hpp) as the cause; contents that are not UTF-8 fail with
// "stream did not contain valid UTF-8".
Result<std::vector<std::string>> read_rank_file(const std::filesystem::path& path);

using SpecialTokenList = std::vector<std::pair<std::string, bpe::TokenId>>;

// A public encoding, recognised by the SHA-256 of its rank file.
struct PublicEncoding {
  std::string_view name;    // "cl100k_base"
  std::string_view sha256;  // lowercase hexadecimal
  std::string_view pattern; // the key of its split kind (pretok::kind_key)
  SpecialTokenList special_tokens;
  size_t ranks; // lines of its file
};

// The four public encodings: r50k_base, p50k_base, cl100k_base, o200k_base.
std::span<const PublicEncoding> public_encodings();
// The public encoding of these rank-file contents, if they are one.
const PublicEncoding* public_encoding_of(std::string_view contents);

// What the caller sets instead of what the file implies.
struct RankFileSettings {
  std::optional<pretok::Split> split;
  std::optional<SpecialTokenList> special_tokens;
};

// The tokenizer of a rank file. Special tokens are checked: ValueError for
// an empty one, an id that a rank of the file already has, an id given
// twice, or the id 4294967295.
//
// A file that is none of the public encodings gets the r50k split and
// "<|endoftext|>" for what `settings` leaves out; then *guessed (when given)
// is a sentence saying so, which the caller shows as a warning: a public
// file with one byte changed would otherwise encode with another split and
// other special tokens than its own without a word. Empty otherwise.
Result<bpe::Tokenizer> load_rank_file(const std::filesystem::path& path,
                                      const RankFileSettings& settings = {},
                                      std::string* guessed = nullptr);

// $USERPROFILE when set and not empty; otherwise $HOME when set and not
// empty; otherwise the current user's entry in the password database.
Result<std::filesystem::path> home_directory();

// <home>/data/tokenizers/r50k_base.tiktoken
Result<std::filesystem::path> default_tokenizer_path();

// The tokenizer of that file. When there is no file there, the error names
// the path and says where the file comes from (tiktoken's published
// r50k_base.tiktoken) and what loads another; nothing is downloaded.
Result<bpe::Tokenizer> load_default_rank_file(std::string* guessed = nullptr);

} // namespace tessark::load
