// The walk (BacktrackMerge) against the symbol-by-symbol merge it stands in
// for, bpe_merge_bytes: random vocabularies grown the way training grows them,
// with merges listed in that order, shuffled (merges before the merges of
// their parts) and with every split of a token listed (as llama3's file does);
// the real vocabularies of the data folder and a RoBERTa-style file (GPT-2's
// merges over ids in another order) on the corpus's pretokens, random text,
// random bytes and long pieces; and the models and inputs it hands back.
#include "bpe/backtrack_merge.hpp"
#include "load_tokenizer/hf_byte_level.hpp"
#include "load_tokenizer/hf_reader.hpp"
#include "load_tokenizer/rank_file.hpp"
#include "pretokenize/pieces.hpp"
#include "random_text.hpp"
#include "test_data.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace tessark::bpe {
namespace {

int stress_factor() { return std::getenv("TESSARK_STRESS") ? 20 : 1; }

struct Model {
  Vocab vocab;
  MergeMap merges;
  std::optional<ByteRemapping> remapping;
};

// Merges every input both ways; fails at the first difference and returns how
// many inputs the walk handed back.
size_t count_declined(const Model& model, const std::vector<std::string>& inputs,
                      const std::string& label) {
  const MergeIndex index(model.merges, model.remapping, model.vocab);
  const auto walk = BacktrackMerge::build(model.merges, index, model.remapping, model.vocab);
  EXPECT_TRUE(walk) << label << ": the walk declined the model";
  if (!walk) return inputs.size();
  MergeWorkspace workspace;
  std::vector<TokenId> expected, got;
  size_t declined = 0;
  for (const std::string& input : inputs) {
    const auto* p = reinterpret_cast<const uint8_t*>(input.data());
    bpe_merge_bytes(model.merges, index, model.remapping, p, input.size(), expected, workspace);
    if (!walk->merge(model.merges, index, p, input.size(), got, workspace)) {
      ++declined;
      continue;
    }
    if (got != expected) {
      ADD_FAILURE() << label << ": " << ::testing::PrintToString(input) << " walk "
                    << ::testing::PrintToString(got) << " merge "
                    << ::testing::PrintToString(expected);
      return declined;
    }
  }
  return declined;
}

enum class Order { Grown, Shuffled, EverySplit };

// 256 byte tokens and `count` tokens grown from a few letters, each the
// concatenation of two existing tokens; the merges in the order they were
// made (ids rising), shuffled (ids out of order, many merges before their
// parts'), or with every other split of each token into two tokens listed
// right after its own merge (as llama3's file has them).
Model random_model(std::mt19937_64& rng, size_t letters, size_t count, Order order) {
  Model model;
  for (unsigned b = 0; b < 256; ++b) model.vocab.emplace_back(std::string(1, char(b)));
  std::unordered_set<std::string> known;
  std::vector<MergeRule> rules;
  std::vector<TokenId> made;
  for (size_t k = 0; k < count * 4 && made.size() < count; ++k) {
    auto pick = [&]() -> TokenId {
      if (made.empty() || rng() % 3 == 0) return TokenId('a' + rng() % letters);
      return made[rng() % made.size()];
    };
    const TokenId left = pick(), right = pick();
    std::string bytes =
        std::string(model.vocab[left].view()) + std::string(model.vocab[right].view());
    if (bytes.size() > 14 || !known.insert(bytes).second) continue;
    const TokenId id = TokenId(model.vocab.size());
    model.vocab.emplace_back(bytes);
    made.push_back(id);
    rules.push_back({left, right, id});
  }
  if (order == Order::EverySplit) {
    boost::unordered_flat_map<std::string, TokenId> ids;
    for (TokenId id = 0; id < model.vocab.size(); ++id) ids.emplace(model.vocab[id].view(), id);
    std::vector<MergeRule> all;
    for (const MergeRule& rule : rules) {
      all.push_back(rule);
      const std::string_view bytes = model.vocab[rule.merged].view();
      for (size_t at = 1; at < bytes.size(); ++at) {
        const auto l = ids.find(std::string(bytes.substr(0, at)));
        const auto r = ids.find(std::string(bytes.substr(at)));
        if (l == ids.end() || r == ids.end() || (l->second == rule.left && r->second == rule.right))
          continue;
        all.push_back({l->second, r->second, rule.merged});
      }
    }
    rules = std::move(all);
  } else if (order == Order::Shuffled) {
    std::shuffle(rules.begin(), rules.end(), rng);
  }
  model.merges = MergeMap::in_priority_order(rules);
  return model;
}

std::vector<std::string> random_inputs(std::mt19937_64& rng, size_t letters, size_t count) {
  std::vector<std::string> inputs;
  for (size_t i = 0; i < count; ++i) {
    const size_t n = rng() % 8 == 0 ? 1 + rng() % 300 : 1 + rng() % 24;
    std::string s;
    const bool run = rng() % 10 == 0;
    for (size_t j = 0; j < n; ++j)
      s += run               ? char('a' + rng() % 2)
           : rng() % 50 == 0 ? char(rng())
                             : char('a' + rng() % letters);
    inputs.push_back(std::move(s));
  }
  return inputs;
}

TEST(BacktrackMerge, RandomVocabulariesInEveryOrderGiveTheMergedIds) {
  std::mt19937_64 rng(2027);
  for (const Order order : {Order::Grown, Order::Shuffled, Order::EverySplit}) {
    size_t declined = 0, total = 0;
    for (int table = 0; table < 40 * stress_factor(); ++table) {
      const size_t letters = 2 + rng() % 5;
      const Model model = random_model(rng, letters, 20 + rng() % 400, order);
      const std::vector<std::string> inputs = random_inputs(rng, letters, 300);
      declined += count_declined(
          model, inputs, "order " + std::to_string(int(order)) + " table " + std::to_string(table));
      total += inputs.size();
      if (HasFailure()) return;
    }
    // Grown vocabularies have no early tokens: the walk hands back only the
    // inputs that use up its budget (runs of a letter, under tokens of many
    // lengths).
    if (order == Order::Grown) {
      EXPECT_LT(declined, total / 200);
    }
    EXPECT_LT(declined, total / 2) << "order " << int(order);
  }
}

// Merging through only the merges that ever apply gives the ids of merging
// through all of them: every split of a token listed (as llama3's file has
// them) and merges listed before their parts', on random inputs.
size_t compare_applying(const Model& model, const std::vector<std::string>& inputs,
                        const std::string& label) {
  const MergeIndex index(model.merges, model.remapping, model.vocab);
  const auto walk = BacktrackMerge::build(model.merges, index, model.remapping, model.vocab);
  if (!walk) {
    ADD_FAILURE() << label << ": the walk declined the model";
    return 0;
  }
  const std::vector<MergeRule> applying = walk->rules_that_apply(model.merges);
  if (applying.empty()) return 0;
  const MergeMap fewer = MergeMap::in_priority_order(applying);
  const MergeIndex fewer_index(fewer, model.remapping, model.vocab);
  MergeWorkspace workspace;
  std::vector<TokenId> all, some;
  for (const std::string& input : inputs) {
    const auto* p = reinterpret_cast<const uint8_t*>(input.data());
    bpe_merge_bytes(model.merges, index, model.remapping, p, input.size(), all, workspace);
    bpe_merge_bytes(fewer, fewer_index, model.remapping, p, input.size(), some, workspace);
    if (all != some) {
      ADD_FAILURE() << label << ": " << ::testing::PrintToString(input) << " all merges "
                    << ::testing::PrintToString(all) << ", those that apply "
                    << ::testing::PrintToString(some);
      break;
    }
  }
  return model.merges.size() - applying.size();
}

TEST(BacktrackMerge, MergesThatNeverApplyChangeNoIds) {
  std::mt19937_64 rng(404);
  for (const Order order : {Order::Shuffled, Order::EverySplit}) {
    size_t dropped = 0;
    for (int table = 0; table < 30 * stress_factor(); ++table) {
      const size_t letters = 2 + rng() % 5;
      const Model model = random_model(rng, letters, 20 + rng() % 300, order);
      dropped += compare_applying(model, random_inputs(rng, letters, 300),
                                  "order " + std::to_string(int(order)) + " table " +
                                      std::to_string(table));
      if (HasFailure()) return;
    }
    EXPECT_GT(dropped, 0u) << "order " << int(order);
  }
}

// The distinct pretokens of the first documents of every corpus file, pieces
// of random text and random bytes under the tokenizer's split, and long
// pieces (whole lines of text, as one pretoken).
std::vector<std::string> real_inputs(pretok::PretokenizerKind kind) {
  std::unordered_set<std::string> distinct;
  const auto add_pieces = [&](const std::string& text) {
    pretok::for_each_piece(
        kind, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
        [&](pretok::ByteSpan p) { distinct.emplace(text.substr(p.start, p.end - p.start)); });
  };
  for (const auto& path : testing::corpus_files()) {
    const auto docs = testing::read_jsonl_texts(path);
    for (size_t i = 0; i < docs.size() && i < size_t(40 * stress_factor()); ++i) {
      add_pieces(docs[i]);
      const size_t line_end = docs[i].find('\n', 200);
      if (i % 8 == 0 && line_end != std::string::npos) distinct.insert(docs[i].substr(0, line_end));
    }
  }
  testing::RandomText random(7);
  for (int i = 0; i < 200 * stress_factor(); ++i) {
    add_pieces(random.document(400));
    add_pieces(random.bytes(200));
    distinct.insert(random.bytes(40));
  }
  return {distinct.begin(), distinct.end()};
}

Model model_of(const Tokenizer& t) { return {t.vocab(), t.merges(), t.byte_remapping()}; }

TEST(BacktrackMerge, RealVocabulariesGiveTheMergedIds) {
  const auto dir = testing::data_dir();
  if (!dir) GTEST_SKIP() << "reference data folder not found (set TESSARK_DATA_DIR)";
  for (const char* name : {"r50k_base.tiktoken", "cl100k_base.tiktoken"}) {
    auto t = load::load_rank_file(*dir / "tokenizers" / name);
    ASSERT_TRUE(t) << t.error().report();
    const auto inputs = real_inputs(t->pretokenizer_kind());
    // Runs of one character ("-----", spaces) under tokens of many lengths
    // can use up the walk's budget; nothing else does.
    EXPECT_LT(count_declined(model_of(*t), inputs, name), inputs.size() / 200) << name;
  }
  for (const char* name :
       {"llama3.tokenizer.json", "qwen3.tokenizer.json", "deepseek_v3.tokenizer.json"}) {
    auto json = hf::read_tokenizer_json((*dir / "tokenizers" / name).string());
    ASSERT_TRUE(json) << json.error().report();
    auto t = hf::build_byte_level_tokenizer(*json);
    ASSERT_TRUE(t) << t.error().report();
    const auto inputs = real_inputs(t->pretokenizer_kind());
    // llama3's early tokens are Greek, Vietnamese, Turkish and the like: the
    // corpus meets few of them.
    EXPECT_LT(count_declined(model_of(*t), inputs, name), inputs.size() / 50) << name;
    // Of llama3's merges (every split of each token) fewer than half apply.
    const size_t dropped = compare_applying(model_of(*t), inputs, name);
    if (std::string_view(name) == "llama3.tokenizer.json") {
      EXPECT_GT(dropped, t->merges_count() / 2);
    }
  }
}

// GPT-2's merges in their order over a vocabulary whose merged tokens' ids
// are shuffled, as RoBERTa's file has them (ids by frequency): priorities are
// positions, and the walk reads them from its own table.
TEST(BacktrackMerge, RobertaStyleIdsOutOfMergeOrderGiveTheMergedIds) {
  const auto dir = testing::data_dir();
  if (!dir) GTEST_SKIP() << "reference data folder not found (set TESSARK_DATA_DIR)";
  auto r50k = load::load_rank_file(*dir / "tokenizers" / "r50k_base.tiktoken");
  ASSERT_TRUE(r50k) << r50k.error().report();
  const std::vector<MergeRule> rules = r50k->merges().rules();
  std::vector<TokenId> new_id(r50k->vocab_size());
  for (TokenId id = 0; id < new_id.size(); ++id) new_id[id] = id;
  std::mt19937_64 rng(50);
  std::shuffle(new_id.begin() + 256, new_id.end(), rng);
  Model model;
  model.remapping = r50k->byte_remapping(); // the bytes keep their ids
  model.vocab.resize(r50k->vocab_size());
  for (TokenId id = 0; id < new_id.size(); ++id) model.vocab[new_id[id]] = r50k->vocab()[id];
  std::vector<MergeRule> moved;
  for (const MergeRule& r : rules)
    moved.push_back({new_id[r.left], new_id[r.right], new_id[r.merged]});
  model.merges = MergeMap::in_priority_order(moved);
  ASSERT_TRUE(model.merges.ranked());
  const auto inputs = real_inputs(r50k->pretokenizer_kind());
  EXPECT_LT(count_declined(model, inputs, "roberta-style"), inputs.size() / 200);
}

// A vocabulary of its own for the cases below: bytes, then the given tokens
// made by the given merges (left, right by bytes) in the order given.
Model small_model(std::vector<std::pair<std::string, std::string>> merges) {
  Model model;
  for (unsigned b = 0; b < 256; ++b) model.vocab.emplace_back(std::string(1, char(b)));
  auto id = [&](const std::string& bytes) {
    for (TokenId i = 0; i < model.vocab.size(); ++i)
      if (model.vocab[i].view() == bytes) return i;
    model.vocab.emplace_back(bytes);
    return TokenId(model.vocab.size() - 1);
  };
  std::vector<MergeRule> rules;
  for (const auto& [l, r] : merges) {
    const TokenId left = id(l), right = id(r);
    rules.push_back({left, right, id(l + r)});
  }
  model.merges = MergeMap::in_priority_order(rules);
  return model;
}

bool walk_merges(const Model& model, std::string_view input) {
  const MergeIndex index(model.merges, model.remapping, model.vocab);
  const auto walk = BacktrackMerge::build(model.merges, index, model.remapping, model.vocab);
  std::vector<TokenId> got;
  MergeWorkspace workspace;
  return walk->merge(model.merges, index, reinterpret_cast<const uint8_t*>(input.data()),
                     input.size(), got, workspace);
}

TEST(BacktrackMerge, DeclinesModelsItCannotFollow) {
  // A merge whose token does not spell its parts.
  Model unspelled = small_model({{"a", "b"}});
  unspelled.merges.insert('c', 'd', 'x');
  // Two merges of one priority: "abc" from "ab" and "c", and from "a" and
  // "bc", both as its id.
  Model shared = small_model({{"a", "b"}, {"b", "c"}, {"ab", "c"}});
  const TokenId abc = shared.merges.find(shared.merges.find('a', 'b'), 'c');
  shared.merges.insert('a', shared.merges.find('b', 'c'), abc);
  for (const Model* model : {&unspelled, &shared}) {
    const MergeIndex index(model->merges, model->remapping, model->vocab);
    EXPECT_FALSE(BacktrackMerge::build(model->merges, index, model->remapping, model->vocab));
  }
  // Nothing to merge.
  const Model none = small_model({});
  const MergeIndex index(none.merges, none.remapping, none.vocab);
  EXPECT_FALSE(BacktrackMerge::build(none.merges, index, none.remapping, none.vocab));
}

TEST(BacktrackMerge, HandsBackInputsItCannotFollow) {
  // "abc" is merged from "ab" and "c" before "ab" is made: as soon as "ab"
  // meets "c" they join, which the walk's test does not see.
  const Model early = small_model({{"ab", "c"}, {"x", "y"}, {"a", "b"}});
  ASSERT_TRUE(early.merges.ranked());
  EXPECT_FALSE(walk_merges(early, "zabcz"));
  EXPECT_TRUE(walk_merges(early, "zabxyz"));
  EXPECT_EQ(count_declined(early, {"abc", "xyab", "abcabc", "cab", "xyz"}, "early"), 2u);
  // A byte whose symbol spells another byte (a missing byte mapped to token 0).
  Model aliased = small_model({{"a", "b"}});
  aliased.remapping.emplace();
  for (unsigned b = 0; b < 256; ++b) (*aliased.remapping)[b] = b == 0xFF ? 0 : b;
  EXPECT_FALSE(walk_merges(aliased, "ab\xff"));
  EXPECT_EQ(count_declined(aliased, {"ab", "ba", "\x01\x01"}, "aliased"), 0u);
}

// Runs of one byte under tokens of every power-of-two length, and two bytes
// alternating: long inputs in few steps, the same ids.
TEST(BacktrackMerge, LongRunsGiveTheMergedIds) {
  std::vector<std::pair<std::string, std::string>> merges;
  for (std::string run = "a"; run.size() < 64; run += run) merges.push_back({run, run});
  merges.push_back({"a", "b"});
  merges.push_back({"ab", "ab"});
  const Model model = small_model(merges);
  std::vector<std::string> inputs;
  for (size_t n : {1u, 2u, 3u, 63u, 64u, 65u, 1000u, 100001u}) {
    inputs.push_back(std::string(n, 'a'));
    std::string ab;
    for (size_t i = 0; i < n; ++i) ab += i % 2 ? 'b' : 'a';
    inputs.push_back(ab);
  }
  EXPECT_EQ(count_declined(model, inputs, "runs"), 0u);
}

} // namespace
} // namespace tessark::bpe
