// Reader of tiktoken rank files: one "<base64 token> <rank>" per line, the
// rank of line i being i. Loading one gives a byte-level Tokenizer with merges
// derived from the ranks, the r50k pretokenizer and "<|endoftext|>" as the
// id after the last rank.
#pragma once

#include "bpe/byte_level.hpp"
#include "util/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessark::load {

// The tokens of a rank file's contents, entry i being the token of rank i.
// Malformed lines are errors that name the line (counted from 1).
Result<std::vector<std::string>> parse_rank_file(std::string_view contents);

// Reads the whole file, then parses it. A file that cannot be opened or read
// fails with "Failed to read <path>" and the file error ("<path>: <reason>",
// util/file.hpp) as the cause; contents that are not UTF-8 fail with
// "stream did not contain valid UTF-8".
Result<std::vector<std::string>> read_rank_file(const std::filesystem::path& path);

// read_rank_file, construction from ranks, then "<|endoftext|>" with the id
// equal to the number of ranks.
Result<bpe::Tokenizer> load_rank_file(const std::filesystem::path& path);

// $USERPROFILE when set and not empty; otherwise $HOME when set and not
// empty; otherwise the current user's entry in the password database.
Result<std::filesystem::path> home_directory();

// <home>/data/tokenizers/r50k_base.tiktoken
Result<std::filesystem::path> default_tokenizer_path();

} // namespace tessark::load
