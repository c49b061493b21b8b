// Special-token requests: how names resolve against an added-token list, the
// refusal search, the kept settings, and the byte-level engine matching only
// the tokens of a request.
#include "bpe/byte_level.hpp"
#include "bpe/special_tokens.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessark::bpe {
namespace {

SpecialTokenNames names(std::vector<std::string> list) { return {false, std::move(list)}; }
const SpecialTokenNames kAll = SpecialTokenNames::every();
const SpecialTokenNames kNone = SpecialTokenNames::none();

// Entries 0, 2 and 4 are special; 1 and 3 are not; 4 repeats 0's name.
const AddedTokenEntry kEntries[] = {
    {"<|a|>", true}, {"<x>", false}, {"<|b|>", true}, {"<y>", false}, {"<|a|>", true},
};

TEST(ChooseSpecialTokens, TiktokensSemantics) {
  struct Case {
    const char* what;
    SpecialTokenRequest request;
    // Both lists hold indexes into kEntries, in ascending order.
    std::vector<uint32_t> matched, disallowed;
  };
  // Entries 1 and 3 are not special, so they are matched under every request and never refused.
  // Refusing all means all special entries that are not allowed: with "<|b|>" allowed, entry 2
  // leaves the refused list and 0 and 4 stay. A token refused by its own name stays refused even
  // when it is also allowed, so 0 and 4 then appear in both lists. A name selects every entry that
  // carries it.
  const Case cases[] = {
      {"the default", {}, {0, 1, 2, 3, 4}, {}},
      {"none allowed", {kNone, kNone}, {1, 3}, {}},
      {"tiktoken's default", {kNone, kAll}, {1, 3}, {0, 2, 4}},
      {"one allowed, the rest refused", {names({"<|b|>"}), kAll}, {1, 2, 3}, {0, 4}},
      {"all allowed and all refused", {kAll, kAll}, {0, 1, 2, 3, 4}, {}},
      {"allowed and refused by name", {names({"<|a|>"}), names({"<|a|>"})}, {0, 1, 3, 4}, {0, 4}},
      {"repeated names", {names({"<|b|>", "<|b|>"}), kNone}, {1, 2, 3}, {}},
  };
  for (const Case& c : cases) {
    auto choice = choose_special_tokens(kEntries, c.request);
    ASSERT_TRUE(choice.has_value()) << c.what << ": " << choice.error().message();
    EXPECT_EQ(choice->matched, c.matched) << c.what;
    EXPECT_EQ(choice->disallowed, c.disallowed) << c.what;
  }
}

TEST(ChooseSpecialTokens, NamesThatAreNoSpecialToken) {
  struct Case {
    SpecialTokenRequest request;
    std::string message;
  };
  // The message says which list held the name and quotes it. In the second case "<|a|>" passes and
  // "<x>" fails, because being in the added-token list is not enough: the entry must be special.
  // An empty name is refused like an unknown one.
  const Case cases[] = {
      {{names({"<|c|>"}), kNone},
       "allowed_special: \"<|c|>\" is not a special token of this tokenizer"},
      {{kAll, names({"<|a|>", "<x>"})},
       "disallowed_special: \"<x>\" is not a special token of this tokenizer"},
      {{names({""}), kNone}, "allowed_special: \"\" is not a special token of this tokenizer"},
  };
  for (const Case& c : cases) {
    auto choice = choose_special_tokens(kEntries, c.request);
    ASSERT_FALSE(choice.has_value()) << c.message;
    EXPECT_EQ(choice.error().message(), c.message);
    EXPECT_EQ(choice.error().kind(), ErrorKind::Value);
  }
}

TEST(DisallowedTokens, FirstTokenLongestThere) {
  // The empty string must be dropped from the search, since it would otherwise match at byte 0 of
  // every text.
  const DisallowedTokens refused({"<|a|>", "<|a|><|b|>", "", "b|>"});
  EXPECT_FALSE(refused.empty());
  EXPECT_FALSE(refused.find("no tokens, <|a| or |>").has_value());
  // Two refused tokens start at byte 2 and the longer one wins; "b|>" starts only at byte 9, so it
  // is not considered.
  const auto found = refused.find("x <|a|><|b|>");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->content, "<|a|><|b|>");
  EXPECT_EQ(found->offset, 2u);
  // The third argument is added to the offset found: 100 + 2 gives 102. The earlier "b|>" is
  // reported although "<|a|>" follows at byte 6.
  EXPECT_EQ(refused.check("..b|> <|a|>", "document 4: ", 100)->message(),
            "document 4: disallowed special token \"b|>\" at byte 102");
  EXPECT_TRUE(DisallowedTokens({""}).empty());
  EXPECT_FALSE(DisallowedTokens().check("<|a|>").has_value());
}

TEST(SpecialSettingCache, MadeOncePerRequestAndBounded) {
  SpecialSettingCache<int> cache;
  int made = 0;
  // Each call returns a new number, so both the value and the counter show whether a setting was
  // made or reused.
  auto make = [&](const SpecialTokenRequest&) -> Result<int> { return ++made; };
  auto request = [](std::vector<std::string> allowed) {
    return SpecialTokenRequest{names(std::move(allowed)), kNone}.normalized();
  };
  const auto first = cache.get(request({"b", "a", "a"}), make);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*cache.get(request({"a", "b"}), make), *first); // the same names, in any order
  EXPECT_EQ(made, 1);
  // Kept: the most recently used kSettingsKept; the first is dropped after
  // that many others and made again.
  for (size_t k = 0; k < SpecialSettingCache<int>::kSettingsKept; ++k)
    ASSERT_TRUE(cache.get(request({std::to_string(k)}), make).has_value());
  // One call for the names a and b, then one for each number used as a name in the loop.
  EXPECT_EQ(made, 1 + int(SpecialSettingCache<int>::kSettingsKept));
  EXPECT_NE(*cache.get(request({"a", "b"}), make), *first);
  EXPECT_EQ(made, 2 + int(SpecialSettingCache<int>::kSettingsKept));
  // A failure is returned and not kept.
  auto failing = [](const SpecialTokenRequest&) -> Result<int> { return fail("no"); };
  EXPECT_FALSE(cache.get(request({"x"}), failing).has_value());
  // The same request now succeeds, so the earlier failure left nothing behind. EXPECT_EQ takes
  // made by reference and reads it after get has run, so the comparison sees the new count.
  EXPECT_EQ(**cache.get(request({"x"}), make), made);
}

// The engine matches the tokens of a request leftmost-longest among those
// alone: with "<|a|><|b|>" not allowed, "<|a|>" is found inside it.
TEST(ByteLevelSpecials, MatchesOnlyTheRequestedTokens) {
  std::vector<std::string> ranks;
  // One rank for each byte value makes the id of an ordinary byte the byte itself and leaves no
  // longer token to merge into. The special ids 300 and 301 lie above that range.
  for (int b = 0; b < 256; ++b) ranks.emplace_back(1, char(b));
  auto t = Tokenizer::from_ranks(std::move(ranks));
  ASSERT_TRUE(t.has_value());
  const std::pair<std::string, TokenId> specials[] = {{"<|a|>", 300}, {"<|a|><|b|>", 301}};
  ASSERT_TRUE(t->add_special_tokens(specials).has_value());
  auto encode = [&](const SpecialTokenRequest& request) {
    auto setting = t->specials_for(request);
    // An ASSERT would not compile here, because it returns without a value and this lambda returns
    // ids.
    EXPECT_TRUE(setting.has_value());
    std::vector<TokenId> ids;
    t->encode_document("<|a|><|b|>", (*setting)->matched, ids);
    return ids;
  };
  EXPECT_EQ(encode({}), std::vector<TokenId>{301});
  // Id 300 covers the first five bytes; the other five come out as single bytes, as "<|b|>" alone
  // was never added.
  EXPECT_EQ(encode({names({"<|a|>"}), kNone}),
            (std::vector<TokenId>{300, '<', '|', 'b', '|', '>'}));
  EXPECT_EQ(encode({kNone, kNone}).size(), 10u);
  // The settings are shared with worker copies.
  const Tokenizer copy = t->worker_copy();
  // This request is new to both tokenizers, so equal results show that a setting made after the
  // copy is shared too.
  EXPECT_EQ(*copy.specials_for({kNone, kAll}), *t->specials_for({kNone, kAll}));
}

} // namespace
} // namespace tessark::bpe
