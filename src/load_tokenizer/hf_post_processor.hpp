// The post_processor record of a tokenizer.json as the ids it puts around
// one sequence (bpe/post_processor.hpp), refusing by name what tokenizers
// would not load or what this module does not reproduce.
#pragma once

#include "bpe/post_processor.hpp"
#include "load_tokenizer/hf_json.hpp"
#include "util/error.hpp"

#include <optional>

namespace tessark::hf {

// The post-processor of a record (none for null or absent): TemplateProcessing
// (its `single` template must reference sequence A once and no B, its `pair`
// template A then B, each once; every special token it names must be a key
// of `special_tokens`), RobertaProcessing and BertProcessing (`cls` before,
// `sep` after), ByteLevel (adds nothing), and a Sequence of these with at
// most one member that adds tokens. Anything else is refused:
// "Unsupported post_processor type: <type>", or a message naming the member.
// Ids at or past `vocab_size` are refused too.
Result<bpe::PostProcessor> post_processor_of(const std::optional<PostProcessorJson>& record,
                                             size_t vocab_size);

} // namespace tessark::hf
