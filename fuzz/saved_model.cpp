// A saved model (what unpickling a tokenizer reads): loaded by both engines;
// a loaded model saved again loads to a model that saves to the same bytes,
// and encodes a text the same way.
#include "bpe/serialize.hpp"
#include "fuzz_targets.hpp"

#include <vector>

namespace tessark::fuzz {

namespace {

constexpr std::string_view kText = "Hello, world! 12345 \xe3\x81\x93\xe3\x82\x93 <|endoftext|>\n";

} // namespace

int saved_model(const uint8_t* data, size_t size) {
  const std::string_view saved = as_text(data, size);
  if (auto model = bpe::load_byte_level_model(saved)) {
    const std::string again = bpe::save_model(*model);
    auto reloaded = bpe::load_byte_level_model(again);
    FUZZ_CHECK(reloaded.has_value());
    FUZZ_CHECK(bpe::save_model(*reloaded) == again);
    std::vector<bpe::TokenId> first, second;
    model->encode_document(kText, first);
    reloaded->encode_document(kText, second);
    FUZZ_CHECK(first == second);
    (void)model->decode(first);
  }
  if (auto model = bpe::load_sentencepiece_model(saved)) {
    const std::string again = bpe::save_model(*model);
    auto reloaded = bpe::load_sentencepiece_model(again);
    FUZZ_CHECK(reloaded.has_value());
    FUZZ_CHECK(bpe::save_model(*reloaded) == again);
  }
  return 0;
}

} // namespace tessark::fuzz
