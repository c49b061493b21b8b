// Rank file contents: parsed; parsed ranks build a tokenizer whose encoding
// of the input's own bytes decodes back to them.
#include "load_tokenizer/rank_file.hpp"
#include "bpe/byte_level.hpp"
#include "fuzz_targets.hpp"

#include <vector>

namespace tessark::fuzz {

int rank_file(const uint8_t* data, size_t size) {
  const std::string_view contents = as_text(data, size);
  (void)load::public_encoding_of(contents);
  auto ranks = load::parse_rank_file(contents);
  if (!ranks) return 0;
  auto tokenizer = bpe::Tokenizer::from_ranks(std::move(*ranks));
  if (!tokenizer) return 0;
  std::vector<bpe::TokenId> ids;
  const std::string_view text = contents.substr(0, 256);
  tokenizer->encode_document(text, ids);
  auto decoded = tokenizer->decode(ids);
  FUZZ_CHECK(decoded.has_value());
  // Every byte has a token when building succeeded, so nothing is lost.
  FUZZ_CHECK(*decoded == text);
  return 0;
}

} // namespace tessark::fuzz
