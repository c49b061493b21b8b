// The special tokens a tokenizer.json's post_processor puts around one
// encoded sequence (what `add_special_tokens=True` asks for): the ids before
// and after the document's own ids, and the member's JSON text, which saving
// writes back as it was read. Every accepted form (TemplateProcessing's
// `single` template, RobertaProcessing and BertProcessing's cls ... sep,
// ByteLevel adding nothing, a Sequence of these) comes down to these two id
// lists for one sequence; type ids change no id and are not kept.
#pragma once

#include "bpe/model.hpp"

#include <span>
#include <string>
#include <vector>

namespace tessark::bpe {

struct PostProcessor {
  std::vector<TokenId> before; // ids put before each document
  std::vector<TokenId> after;  // ids put after it
  // The post_processor member as the file held it (minified JSON); empty
  // when the tokenizer has none.
  std::string json;

  bool adds_tokens() const { return !before.empty() || !after.empty(); }
  bool operator==(const PostProcessor&) const = default;
};

// Appends the ids of one document with its special tokens around them:
// `before`, then what encode(out) appends, then `after`. With no
// post-processor (null) only encode(out).
template <class Encode>
void encode_with_special_tokens(const PostProcessor* post, std::vector<TokenId>& out,
                                Encode&& encode) {
  if (post) out.insert(out.end(), post->before.begin(), post->before.end());
  encode(out);
  if (post) out.insert(out.end(), post->after.begin(), post->after.end());
}

// The ids of a post-processor above the largest id `vocab_size` holds, as an
// error naming the first one ("post_processor adds id 99999, which is
// not a token of this vocabulary (50257 ids)"), or nothing.
Result<void> check_post_processor_ids(const PostProcessor& post, size_t vocab_size);

} // namespace tessark::bpe
