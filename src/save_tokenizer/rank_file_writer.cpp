/*
 * Produces the two things tiktoken needs from a tokenizer, each independently of the other. The
 * rank text is base64, so spaces or newlines inside a token cannot break the line format. The
 * pattern is a separate query that can fail.
 */
#include "save_tokenizer/rank_file_writer.hpp"

#include "pretokenize/split_patterns.hpp"
#include "save_tokenizer/model_vocab.hpp"
#include "util/base64.hpp"

namespace tessark::save {

std::string rank_file_text(const bpe::Tokenizer& tokenizer) {
  const AddedEntries added(tokenizer.special_tokens());
  std::string out;
  for (const auto& [id, bytes] : tokenizer.vocab_entries()) {
    // Id and bytes must both match, so an ordinary token sharing an added token's bytes keeps its
    // line.
    if (added.holds(id, bytes)) continue;
    append_base64(bytes, out);
    out += ' ';
    out += std::to_string(id);
    out += '\n';
  }
  return out;
}

Result<std::string> rank_file_pattern(const bpe::Tokenizer& tokenizer) {
  if (tokenizer.normalize_nfc())
    return fail("tiktoken has no normalizer: a tokenizer that normalizes to NFC has no rank file",
                ErrorKind::Value);
  const auto texts = pretok::split_texts(tokenizer.split(), pretok::PatternReader::Tiktoken);
  if (texts.empty())
    return fail("no tiktoken pattern reproduces the " + pretok::split_name(tokenizer.split()) +
                    " split",
                ErrorKind::Value);
  return std::string(texts.front());
}

} // namespace tessark::save
