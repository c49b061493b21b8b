/*
 * Resolves the strings of a BPE model to token ids and refuses model settings the engines do not
 * carry out. vocab_ids builds the string-to-id map that the other two functions take, so it runs
 * first, and the model has to stay alive and unchanged while that map is in use.
 * merges_in_priority_order turns the merge list into id rules, while check_model_members compares
 * the remaining members and the added tokens with that same map. Both stop at the first problem
 * they meet and return it as a message naming the member and its value.
 */
#include "load_tokenizer/hf_bpe_model.hpp"

#include "util/thread_pool.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace tessark::hf {
namespace {

std::string merge_name(size_t index, const std::pair<std::string, std::string>& merge) {
  return "model.merges[" + std::to_string(index) + "] (" + tessark::quoted(merge.first) + ", " +
         tessark::quoted(merge.second) + ")";
}

// %g drops trailing zeros, so a dropout of 0.1 reads "0.1" where std::to_string would give
// "0.100000". Six significant digits plus sign and exponent stay far below 40 characters.
std::string number_text(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// An added token as the messages name it: its place and its content.
std::string added_token_name(size_t i, const AddedToken& token) {
  return "added_tokens[" + std::to_string(i) + "] " + tessark::quoted(token.content);
}

std::string wrong_id_message(size_t i, const AddedToken& token, bpe::TokenId given,
                             std::string_view why) {
  return added_token_name(i, token) + ": id " + std::to_string(token.id) +
         " is not the id tokenizers gives it (" + std::to_string(given) + ", " + std::string(why) +
         ")";
}

} // namespace

// The keys are views, so no string is copied. emplace keeps the first id if a string occurs twice.
VocabIds vocab_ids(const Model& model) {
  VocabIds ids;
  ids.reserve(model.vocab.size());
  for (const auto& [text, id] : model.vocab) ids.emplace(text, id);
  return ids;
}

// Works in three passes: resolve the strings in parallel, look for failures in list order, then
// drop repeated pairs. The position in the returned vector is the priority.
Result<std::vector<bpe::MergeRule>> merges_in_priority_order(const Model& model,
                                                             const VocabIds& ids) {
  // Reports an unknown string as kNoToken instead of failing, so that the tasks below need no
  // error path of their own.
  auto id_of = [&](std::string_view text) {
    const auto it = ids.find(text);
    return it == ids.end() ? bpe::kNoToken : it->second;
  };

  // Resolving the strings (three lookups in a large map per merge) is most
  // of the load time, so it runs on the pool.
  const size_t count = model.merges.size();
  // Sized before the tasks start: each task writes only the slots of its own index range, so no
  // lock is needed.
  std::vector<bpe::MergeRule> rules(count);
  constexpr size_t kMergesPerTask = 16384;
  // Rounds the task count up. With 20000 merges it is (20000 + 16383) / 16384 = 2 tasks, covering
  // 0 to 16383 and 16384 to 19999; with no merges it is 0.
  parallel_for_each_index((count + kMergesPerTask - 1) / kMergesPerTask, [&](size_t task) {
    // One buffer per task, reused for each concatenation to avoid an allocation per merge.
    std::string joined;
    const size_t end = std::min(count, (task + 1) * kMergesPerTask);
    for (size_t i = task * kMergesPerTask; i < end; ++i) {
      const auto& [left, right] = model.merges[i];
      joined.assign(left).append(right);
      rules[i] = {id_of(left), id_of(right), id_of(joined)};
    }
  });
  // Scanning serially after the tasks makes the error name the lowest failing index, whichever
  // task finished first.
  for (size_t i = 0; i < count; ++i) {
    const bpe::MergeRule& rule = rules[i];
    if (rule.left != bpe::kNoToken && rule.right != bpe::kNoToken && rule.merged != bpe::kNoToken)
      continue;
    const auto& merge = model.merges[i];
    const std::string missing =
        rule.left == bpe::kNoToken ? tessark::quoted(merge.first)
        : rule.right == bpe::kNoToken
            ? tessark::quoted(merge.second)
            : "their concatenation " + tessark::quoted(merge.first + merge.second);
    return fail(merge_name(i, merge) + ": " + missing + " is not in the vocabulary");
  }

  // A pair listed again takes its last position.
  boost::unordered_flat_map<uint64_t, size_t> last;
  last.reserve(count);
  // insert_or_assign overwrites, which leaves each pair with its highest index; emplace would keep
  // the first one instead.
  for (size_t i = 0; i < count; ++i)
    last.insert_or_assign(bpe::pair_key(rules[i].left, rules[i].right), i);
  // As many keys as rules means no pair was repeated, so the list is already right.
  if (last.size() == count) return rules;
  std::vector<bpe::MergeRule> kept;
  kept.reserve(last.size());
  for (size_t i = 0; i < count; ++i) {
    // Keeps a rule only at its pair's last index. For the pairs P, Q, P the map holds P at 2 and Q
    // at 1, so index 0 is dropped and the result is Q, P.
    if (last[bpe::pair_key(rules[i].left, rules[i].right)] == i) kept.push_back(rules[i]);
  }
  return kept;
}

Result<void> check_model_members(const TokenizerJson& json, const VocabIds& ids) {
  const Model& model = json.model;
  // tokenizers keeps one of the strings for such an id, which one changing
  // from run to run, so its decoding of the id cannot be reproduced.
  boost::unordered_flat_map<bpe::TokenId, std::string_view> owner;
  owner.reserve(model.vocab.size());
  for (const auto& [text, id] : model.vocab) {
    // When the id is already taken, emplace inserts nothing and `it` points at the earlier string,
    // which the message quotes.
    if (auto [it, fresh] = owner.emplace(id, text); !fresh)
      return fail("model.vocab: " + tessark::quoted(text) + " has id " + std::to_string(id) +
                  ", as " + tessark::quoted(it->second) +
                  " has (tokenizers decodes the id to either, changing from run to run)");
  }
  // tokenizers refuses an unknown unk_token for a byte_fallback model.
  if (model.byte_fallback && model.unk_token && !ids.contains(*model.unk_token))
    return fail("model.unk_token " + tessark::quoted(*model.unk_token) +
                " is not in the vocabulary");
  if (model.dropout && *model.dropout != 0.0)
    return fail("model.dropout " + number_text(*model.dropout) +
                " is not supported (BPE dropout draws merges at random)");
  if (model.continuing_subword_prefix && !model.continuing_subword_prefix->empty())
    return fail("model.continuing_subword_prefix " +
                tessark::quoted(*model.continuing_subword_prefix) + " is not supported");
  if (model.end_of_word_suffix && !model.end_of_word_suffix->empty())
    return fail("model.end_of_word_suffix " + tessark::quoted(*model.end_of_word_suffix) +
                " is not supported");
  // Added tokens outside the vocabulary, with the ids assigned to them so far.
  boost::unordered_flat_map<std::string_view, bpe::TokenId> added;
  for (size_t i = 0; i < json.added_tokens.size(); ++i) {
    const AddedToken& token = json.added_tokens[i];
    if (token.single_word)
      return fail(added_token_name(i, token) + ": single_word true is not supported");
    bpe::TokenId given;
    const char* why;
    if (const auto it = ids.find(token.content); it != ids.end()) {
      given = it->second;
      why = "its id in the vocabulary";
    } else {
      // The argument is computed before the insertion, so with 100 vocabulary strings the first
      // new content gets 100 and the next 101. A content listed again keeps its first id and does
      // not advance the count. The base is the number of strings, not the largest id plus one.
      given = added.emplace(token.content, bpe::TokenId(ids.size() + added.size())).first->second;
      why = "the next id after the vocabulary and the added tokens before it";
    }
    if (token.id != given) return fail(wrong_id_message(i, token, given, why));
  }
  return {};
}

} // namespace tessark::hf
