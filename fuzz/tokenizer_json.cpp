// tokenizer.json contents: parsed, then built by the branch the model picks
// (byte fallback: the SentencePiece engine; else byte-level), and a built
// tokenizer encodes a short text whose ids decode without error.
#include "bpe/byte_level.hpp"
#include "bpe/sentencepiece.hpp"
#include "fuzz_targets.hpp"
#include "load_tokenizer/hf_byte_level.hpp"
#include "load_tokenizer/hf_reader.hpp"
#include "load_tokenizer/hf_sentencepiece.hpp"

#include <memory>
#include <vector>

namespace tessark::fuzz {

namespace {

constexpr std::string_view kText = "Hello world, 123 <|endoftext|> caf\xc3\xa9\n  end";

void use_byte_level(bpe::Tokenizer& tokenizer) {
  std::vector<bpe::TokenId> ids;
  tokenizer.encode_document(kText, ids);
  for (const bpe::TokenId id : ids) FUZZ_CHECK(id < tokenizer.vocab_size());
  FUZZ_CHECK(tokenizer.decode(ids).has_value());
}

void use_sentencepiece(const bpe::SentencePieceBPE& model) {
  static auto context = std::make_unique<bpe::SpEncodeContext>();
  std::vector<bpe::TokenId> ids;
  model.encode_document(*context, kText, ids);
  (void)model.decode(ids);
}

} // namespace

int tokenizer_json(const uint8_t* data, size_t size) {
  auto json = hf::parse_tokenizer_json(as_text(data, size));
  if (!json) return 0;
  if (json->model.byte_fallback) {
    if (auto model = hf::build_sentencepiece(*json)) use_sentencepiece(*model);
    return 0;
  }
  if (auto tokenizer = hf::build_byte_level_tokenizer(*json)) use_byte_level(*tokenizer);
  return 0;
}

} // namespace tessark::fuzz
