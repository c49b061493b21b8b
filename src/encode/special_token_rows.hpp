// Rows with a post-processor's special tokens around each of them: what
// batches and files give with add_special_tokens=True.
#pragma once

#include "bpe/post_processor.hpp"
#include "encode/chunks.hpp"

namespace tessark::encode {

// Puts `post.before` in front of every row and `post.after` behind it, in
// place: the buffer grows once and the rows move back from the last one, so
// no second copy of the ids is held.
void add_special_tokens(TokenRows& rows, const bpe::PostProcessor& post);

} // namespace tessark::encode
