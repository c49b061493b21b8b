#include "bpe/post_processor.hpp"

namespace tessark::bpe {

// Checks `before`, then `after`, and fails on the first id not below `vocab_size`; with 10 ids, 9
// passes and 10 is refused.
Result<void> check_post_processor_ids(const PostProcessor& post, size_t vocab_size) {
  for (const std::vector<TokenId>* ids : {&post.before, &post.after}) {
    for (const TokenId id : *ids) {
      if (id >= vocab_size)
        return fail("post_processor adds id " + std::to_string(id) +
                    ", which is not a token of this vocabulary (" + std::to_string(vocab_size) +
                    " ids)");
    }
  }
  return {};
}

} // namespace tessark::bpe
