// The SentencePiece-style engine built from tokenizer.json records: every
// refusal with its message, the vocabulary and merge rules, the choice of
// split and shortcut modes, encoding and decoding cases, and the invariants
// that make the fast paths safe: every shortcut gives the ids of the general
// path, and splitting into pieces gives the ids of merging whole segments.
#include "bpe/sentencepiece.hpp"
#include "charsmap_builder.hpp"
#include "load_tokenizer/hf_reader.hpp"
#include "load_tokenizer/hf_sentencepiece.hpp"
#include "random_text.hpp"
#include "test_data.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tessark::bpe {
namespace {

const std::string M = "\xE2\x96\x81"; // ▁

std::string base64(std::string_view in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int k = 3; k >= 0; --k) out += a[v >> (6 * k) & 63];
  }
  if (in.size() - i == 1) {
    const uint32_t v = uint8_t(in[i]) << 16;
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += "==";
  } else if (in.size() - i == 2) {
    const uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += a[v >> 6 & 63];
    out += '=';
  }
  return out;
}

// A small Llama-like model: <unk> <s> </s>, the 256 byte tokens, characters,
// then one token per merge result.
struct Fixture {
  hf::TokenizerJson json;
  std::vector<std::string> names; // id -> vocabulary string

  Fixture() {
    json.model.byte_fallback = true;
    for (const char* s : {"<unk>", "<s>", "</s>"}) add(s);
    for (int b = 0; b < 256; ++b) {
      char name[8];
      std::snprintf(name, sizeof name, "<0x%02X>", b);
      add(name);
    }
    for (const std::string& c :
         {M, std::string("H"), std::string("e"), std::string("l"), std::string("o"),
          std::string("w"), std::string("r"), std::string("d"), std::string("x"), std::string("."),
          std::string(","), std::string("!"), std::string("\xC3\xA9"), std::string("\xE6\x97\xA5"),
          std::string("\xE6\x9C\xAC")})
      add(c);
    const std::pair<std::string, std::string> merges[] = {
        {M, "H"},
        {"e", "l"},
        {"el", "l"},
        {"ell", "o"},
        {M + "H", "ello"},
        {M, "w"},
        {"o", "r"},
        {M + "w", "or"},
        {"l", "d"},
        {M + "wor", "ld"},
        {M, M},
        {M + M, M},
        {"\xE6\x97\xA5", "\xE6\x9C\xAC"},
        {"!", "!"},
        {"o", "."},
        {M, "x"},
        {"x", "x"},
        {"xx", "x"},
    };
    for (const auto& [l, r] : merges) {
      add(l + r);
      json.model.merges.emplace_back(l, r);
    }
    for (const char* s : {"<unk>", "<s>", "</s>"})
      json.added_tokens.push_back({id(s), s, true, false, false, false});
  }
  void add(const std::string& s) {
    for (const std::string& n : names)
      if (n == s) return;
    json.model.vocab.emplace_back(s, uint32_t(names.size()));
    names.push_back(s);
  }
  TokenId id(const std::string& s) const {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) return TokenId(i);
    ADD_FAILURE() << "no token " << s;
    return 0;
  }
  SentencePieceBPE build() const {
    auto m = hf::build_sentencepiece(json);
    EXPECT_TRUE(m) << (m ? "" : m.error().report());
    return m ? std::move(*m) : SentencePieceBPE(SentencePieceParts{});
  }
  std::vector<std::string> tokens(const std::vector<TokenId>& ids) const {
    std::vector<std::string> out;
    for (TokenId i : ids) {
      if (i < names.size()) {
        out.push_back(names[i]);
      } else {
        char text[16];
        std::snprintf(text, sizeof text, "#%u", unsigned(i));
        out.emplace_back(text);
      }
    }
    return out;
  }
};

// The same model with the shortcut off, and with `split` as its split mode
// when given (NoSplit: whole segments merged at once).
SentencePieceBPE without_shortcut(const SentencePieceBPE& m,
                                  std::optional<SplitMode> split = std::nullopt) {
  SentencePieceParts parts = m.parts();
  parts.fast_mode = FastMode::General;
  if (split) parts.split_mode = *split;
  return SentencePieceBPE(std::move(parts));
}

std::vector<TokenId> encode(const SentencePieceBPE& m, std::string_view text) {
  SpEncodeContext ctx;
  std::vector<TokenId> out;
  m.encode_document(ctx, text, out);
  return out;
}

hf::NormalizerJson normalizer(const std::string& type) {
  hf::NormalizerJson n;
  n.type = type;
  return n;
}
hf::NormalizerJson prepend_metaspace() {
  auto n = normalizer("Prepend");
  n.prepend = M;
  return n;
}
hf::NormalizerJson replace_literal(std::string from, std::string to) {
  auto n = normalizer("Replace");
  n.pattern = hf::Pattern{std::nullopt, std::move(from)};
  n.content = std::move(to);
  return n;
}
hf::NormalizerJson replace_regex(std::string regex, std::string to) {
  auto n = normalizer("Replace");
  n.pattern = hf::Pattern{std::move(regex), std::nullopt};
  n.content = std::move(to);
  return n;
}
hf::NormalizerJson sequence(std::vector<hf::NormalizerJson> members) {
  auto n = normalizer("Sequence");
  n.normalizers = std::move(members);
  return n;
}
hf::NormalizerJson precompiled() {
  auto n = normalizer("Precompiled");
  n.precompiled_charsmap = base64(testing::build_charsmap({
      {"\xef\xac\x81", "fi"},
      {"e\xcc\x81", "\xc3\xa9"},
      {"\xe3\x80\x80", " "},
      {"\r", " "},
      {"\xc2\xa0", " "},
      {"\xe2\x80\x8b", ""},
  }));
  return n;
}
hf::PreTokenizerJson metaspace(std::optional<std::string> scheme, std::optional<bool> split) {
  hf::PreTokenizerJson p;
  p.type = "Metaspace";
  p.replacement = M;
  p.prepend_scheme = std::move(scheme);
  p.split = split;
  return p;
}

// ---------------------------------------------------------------------------
// Construction

TEST(SentencePieceBuild, RefusesWithExactMessages) {
  struct Case {
    const char* name;
    std::function<void(hf::TokenizerJson&)> edit;
    std::string message;
  };
  const Case cases[] = {
      {"model type", [](auto& j) { j.model.type = "Unigram"; },
       "Unsupported model type: Unigram (expected BPE)"},
      {"no byte fallback", [](auto& j) { j.model.byte_fallback = false; },
       "Only byte_fallback tokenizers are supported"},
      {"no byte tokens",
       [](auto& j) {
         std::erase_if(j.model.vocab, [](auto& e) { return e.first.rfind("<0x", 0) == 0; });
       },
       "byte_fallback is set but the vocab has no <0xHH> byte tokens"},
      {"prepend without text", [](auto& j) { j.normalizer = normalizer("Prepend"); },
       "Prepend normalizer without a `prepend` string"},
      {"replace without content",
       [](auto& j) {
         auto n = replace_literal(" ", M);
         n.content.reset();
         j.normalizer = n;
       },
       "Replace normalizer without a `content` string"},
      {"replace without pattern",
       [](auto& j) {
         auto n = replace_literal(" ", M);
         n.pattern.reset();
         j.normalizer = n;
       },
       "Replace normalizer without a pattern"},
      {"replace with another regex",
       [](auto& j) { j.normalizer = sequence({replace_regex("\\s+", " ")}); },
       "Unsupported Replace normalizer regex: \\s+ (only \" {2,}\" is supported)"},
      {"precompiled without map", [](auto& j) { j.normalizer = normalizer("Precompiled"); },
       "Precompiled normalizer without a `precompiled_charsmap`"},
      {"precompiled not base64",
       [](auto& j) {
         auto n = normalizer("Precompiled");
         n.precompiled_charsmap = "not base64!";
         j.normalizer = n;
       },
       "Failed to base64-decode precompiled_charsmap"},
      {"precompiled malformed",
       [](auto& j) {
         auto n = normalizer("Precompiled");
         n.precompiled_charsmap = base64("\x10\x00\x00\x00\x01\x02");
         j.normalizer = n;
       },
       "Failed to parse precompiled_charsmap: Cannot parse precompiled_charsmap"},
      {"unknown normalizer inside a sequence",
       [](auto& j) { j.normalizer = sequence({prepend_metaspace(), normalizer("Lowercase")}); },
       "Unsupported normalizer type for SentencePiece tokenizers: Lowercase"},
      {"unknown pre_tokenizer",
       [](auto& j) {
         hf::PreTokenizerJson p;
         p.type = "Whitespace";
         j.pre_tokenizer = p;
       },
       "Unsupported pre_tokenizer type for SentencePiece tokenizers: Whitespace"},
      {"sequence of metaspace and another step",
       [](auto& j) {
         hf::PreTokenizerJson p, split;
         p.type = "Sequence";
         split.type = "Split";
         p.pretokenizers = {metaspace("always", true), split};
         j.pre_tokenizer = p;
       },
       "Unsupported pre_tokenizer type for SentencePiece tokenizers: Sequence"},
      {"metaspace replacement",
       [](auto& j) {
         auto p = metaspace("always", true);
         p.replacement = "_\"";
         j.pre_tokenizer = p;
       },
       "Unsupported Metaspace replacement: Some(\"_\\\"\") (expected \"▁\")"},
      {"metaspace scheme", [](auto& j) { j.pre_tokenizer = metaspace("sometimes", true); },
       "Unsupported Metaspace prepend_scheme: sometimes"},
      // The normalizer is translated before the pre-tokenizer.
      {"first failure wins",
       [](auto& j) {
         j.normalizer = normalizer("NFC");
         j.pre_tokenizer = metaspace("sometimes", true);
       },
       "Unsupported normalizer type for SentencePiece tokenizers: NFC"},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.edit(f.json);
    auto m = hf::build_sentencepiece(f.json);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message(), c.message) << c.name;
    if (std::string(c.name) == "precompiled not base64") {
      EXPECT_EQ(m.error().causes().size(), 1u);
    }
  }
}

TEST(SentencePieceBuild, VocabularyAndByteTokens) {
  Fixture f;
  // A lowercase byte token converts too; only uppercase names are fallbacks.
  f.add("<0x0a>");
  f.add("A");
  // Only some byte tokens: the model still loads.
  std::erase_if(f.json.model.vocab,
                [](auto& e) { return e.first == "<0xBC>" || e.first == "<0x41>"; });
  f.json.model.vocab.emplace_back("<0x41>", 5000);
  const SentencePieceBPE m = f.build();
  EXPECT_EQ(m.vocab_size(), 5001u);
  EXPECT_EQ(m.parts().vocab[f.id("<0x0a>")].view(), "\n");
  EXPECT_EQ(m.parts().vocab[5000].view(), "A");
  EXPECT_EQ(m.parts().byte_fallback_ids[0x0A], f.id("<0x0A>"));
  EXPECT_EQ(m.parts().byte_fallback_ids[0xBC], kNoToken);
  EXPECT_EQ(m.parts().byte_fallback_ids['A'], 5000u);
  // The ordinary token wins the reverse map over the byte token.
  EXPECT_EQ(m.parts().token_ids.at("A"), f.id("A"));
  EXPECT_EQ(m.parts().ascii_ids['A'], f.id("A"));
  EXPECT_EQ(m.parts().ascii_ids['z'], f.id("<0x7A>"));
  EXPECT_EQ(m.parts().space_ids, std::vector<TokenId>{f.id(M)});
  // A character without a token becomes byte tokens; a byte without one is dropped.
  EXPECT_EQ(f.tokens(encode(m, "\xC3\xBC")), (std::vector<std::string>{"<0xC3>"}));
  EXPECT_EQ(f.tokens(encode(m, "\xC3\xA4")), (std::vector<std::string>{"<0xC3>", "<0xA4>"}));
}

TEST(SentencePieceBuild, SpaceIdsFromByteTokensWithoutMetaspaceToken) {
  Fixture f;
  std::erase_if(f.json.model.vocab, [](auto& e) { return e.first == M || e.first == "<0xE2>"; });
  const SentencePieceBPE m = f.build();
  EXPECT_EQ(m.parts().space_ids, (std::vector<TokenId>{f.id("<0x96>"), f.id("<0x81>")}));
}

TEST(SentencePieceBuild, MergeRanksAndRepeats) {
  hf::TokenizerJson j;
  j.model.byte_fallback = true;
  j.model.vocab = {{"<0x61>", 0}, {"a", 1}, {"b", 2}, {"ab", 3}, {"ba", 4}, {"aa", 5}};
  j.model.merges = {{"a", "b"}, {"q", "b"}, {"b", "a"}, {"a", "b"}, {"a", "a"}};
  auto m = hf::build_sentencepiece(j);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->parts().merges.size(), 3u);
  EXPECT_EQ(m->parts().merges.find(1, 2)->rank, 0u); // the repeat at rank 3 does not replace it
  EXPECT_EQ(m->parts().merges.find(2, 1)->rank, 2u); // the skipped merge consumed rank 1
  EXPECT_EQ(m->parts().merges.find(1, 1)->rank, 4u);
  const auto list = m->merge_list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], std::make_pair(std::string_view("a"), std::string_view("b")));
  EXPECT_EQ(list[1], std::make_pair(std::string_view("b"), std::string_view("a")));
  EXPECT_EQ(list[2], std::make_pair(std::string_view("a"), std::string_view("a")));
}

TEST(SentencePieceBuild, AddedTokens) {
  Fixture f;
  f.json.normalizer = sequence({prepend_metaspace(), replace_literal(" ", M)});
  f.json.added_tokens.push_back({7000, "<extra>", false, true, false, false});
  f.json.added_tokens.push_back({f.id("x"), "<x>", false, false, false, false});
  f.json.added_tokens.push_back({7001, "Hi there", false, false, false, true});
  const SentencePieceBPE m = f.build();
  EXPECT_EQ(m.vocab_size(), 7002u);
  EXPECT_EQ(m.parts().vocab[7000].view(), "<extra>");
  EXPECT_EQ(m.parts().vocab[f.id("x")].view(), "x"); // the existing entry keeps its bytes
  EXPECT_TRUE(m.parts().vocab[6999].empty());
  ASSERT_EQ(m.parts().raw_added_tokens.size(), 5u);
  EXPECT_TRUE(m.parts().raw_added_tokens[3].lstrip);
  ASSERT_EQ(m.parts().normalized_added_tokens.size(), 1u);
  EXPECT_EQ(m.parts().normalized_added_tokens[0].content, M + "Hi" + M + "there");
  EXPECT_EQ(m.parts().fast_mode,
            FastMode::General); // normalized added tokens need the general path
}

TEST(SentencePieceBuild, SplitAndShortcutModes) {
  using NJ = std::optional<hf::NormalizerJson>;
  using PJ = std::optional<hf::PreTokenizerJson>;
  struct Case {
    const char* name;
    NJ norm;
    PJ pre;
    bool joined_marker; // the vocabulary has a token "x▁"
    SplitMode split;
    FastMode fast;
  };
  const auto pr = sequence({prepend_metaspace(), replace_literal(" ", M)});
  const Case cases[] = {
      {"metaspace always",
       {},
       metaspace("always", true),
       false,
       SplitMode::EveryMarker,
       FastMode::PrependUnlessMarked},
      {"metaspace first, no split",
       {},
       metaspace("first", false),
       false,
       SplitMode::AfterRuns,
       FastMode::PrependFirstUnlessMarked},
      {"metaspace never",
       {},
       metaspace("never", {}),
       false,
       SplitMode::EveryMarker,
       FastMode::PrependNever},
      {"replace alone",
       replace_literal(" ", M),
       {},
       false,
       SplitMode::AfterRuns,
       FastMode::PrependNever},
      {"replace in a sequence with metaspace first", sequence({replace_literal(" ", M)}),
       metaspace("first", true), false, SplitMode::EveryMarker, FastMode::PrependFirstUnlessMarked},
      {"prepend and replace", pr, {}, false, SplitMode::AfterRuns, FastMode::PrependAlways},
      {"prepend and replace, metaspace split", pr, metaspace("always", true), false,
       SplitMode::EveryMarker, FastMode::General},
      {"prepend and replace, metaspace no split", pr, metaspace("never", false), false,
       SplitMode::AfterRuns, FastMode::PrependAlways},
      {"replace then prepend",
       sequence({replace_literal(" ", M), prepend_metaspace()}),
       {},
       false,
       SplitMode::AfterRuns,
       FastMode::General},
      {"nothing", {}, {}, false, SplitMode::AfterRuns, FastMode::General},
      {"strip and collapse", sequence({normalizer("Strip"), replace_regex(" {2,}", " ")}),
       metaspace("always", true), false, SplitMode::EveryMarker, FastMode::General},
      {"joined marker, no split",
       {},
       metaspace("always", false),
       true,
       SplitMode::NoSplit,
       FastMode::General},
      {"joined marker, split",
       {},
       metaspace("always", true),
       true,
       SplitMode::EveryMarker,
       FastMode::PrependUnlessMarked},
      {"joined marker, no metaspace",
       replace_literal(" ", M),
       {},
       true,
       SplitMode::NoSplit,
       FastMode::General},
  };
  for (const Case& c : cases) {
    Fixture f;
    if (c.joined_marker) f.add("x" + M);
    f.json.normalizer = c.norm;
    f.json.pre_tokenizer = c.pre;
    const SentencePieceBPE m = f.build();
    EXPECT_EQ(m.parts().split_mode, c.split) << c.name;
    EXPECT_EQ(m.parts().fast_mode, c.fast) << c.name;
  }
}

TEST(SentencePieceBuild, MetaspaceDefaults) {
  struct Case {
    std::optional<std::string> scheme;
    std::optional<bool> add_prefix_space;
    std::optional<bool> split;
    PrependScheme expected_scheme;
    bool expected_split;
  } cases[] = {
      {{}, {}, {}, PrependScheme::Always, true},
      {{}, true, false, PrependScheme::Always, false},
      {{}, false, {}, PrependScheme::Never, true},
      {"first", false, true, PrependScheme::First, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto p = metaspace(c.scheme, c.split);
    p.replacement.reset();
    p.add_prefix_space = c.add_prefix_space;
    hf::PreTokenizerJson seq;
    seq.type = "Sequence";
    seq.pretokenizers = {p};
    f.json.pre_tokenizer = seq;
    const SentencePieceBPE m = f.build();
    EXPECT_TRUE(m.parts().metaspace.present);
    EXPECT_EQ(m.parts().metaspace.prepend_scheme, c.expected_scheme);
    EXPECT_EQ(m.parts().metaspace.split, c.expected_split);
  }
}

TEST(SentencePieceBuild, SplitCharsFollowTheVocabulary) {
  Fixture f; // has the token "o."
  const SentencePieceBPE m = f.build();
  std::string bytes;
  for (const SplitChar& c : m.parts().split_chars) bytes += char(c.byte);
  EXPECT_EQ(bytes, ".,\");:!?");
  const SplitChar& dot = m.parts().split_chars[0];
  EXPECT_FALSE(dot.safe_after('o'));
  EXPECT_TRUE(dot.safe_after('l'));
  EXPECT_FALSE(m.parts().split_chars[6].safe_after('!'));
  EXPECT_TRUE(m.parts().split_chars[6].safe_after('o'));

  // A punctuation byte that every byte precedes in some token is no split char.
  Fixture g;
  for (int b = 0; b < 256; ++b) g.add(std::string(1, char(b)) + "?");
  const SentencePieceBPE all_joined = g.build();
  std::string full;
  for (const SplitChar& c : all_joined.parts().split_chars) full += char(c.byte);
  EXPECT_EQ(full, ".,\");:!");
}

TEST(SentencePieceBuild, ReplaceWithAnEmptyLiteralInsertsAtEveryBoundary) {
  Fixture f;
  f.json.normalizer = replace_literal("", "X");
  const SentencePieceBPE m = f.build();
  EXPECT_EQ(m.normalize("ab\xC3\xA9"), "XaXbX\xC3\xA9X");
  EXPECT_EQ(m.normalize(""), "");
}

TEST(SentencePieceBuild, StripDefaultsToBothEnds) {
  Fixture f;
  f.json.normalizer = normalizer("Strip");
  const SentencePieceBPE m = f.build();
  EXPECT_EQ(m.normalize(" \t\u3000x y\u2029 "), "x y");
  f.json.normalizer->strip_right = false;
  EXPECT_EQ(f.build().normalize(" x "), "x ");
}

// ---------------------------------------------------------------------------
// Encoding and decoding

TEST(SentencePieceEncode, DocumentedCases) {
  struct Case {
    const char* name;
    std::optional<hf::NormalizerJson> norm;
    std::optional<hf::PreTokenizerJson> pre;
    std::string text;
    std::vector<std::string> tokens;
  };
  const auto pr = sequence({prepend_metaspace(), replace_literal(" ", M)});
  const Case cases[] = {
      {"two words", {}, metaspace("always", true), "Hello world", {M + "Hello", M + "world"}},
      {"leading space gets no second marker",
       {},
       metaspace("always", true),
       " Hello world",
       {M + "Hello", M + "world"}},
      {"first: nothing after an added token",
       {},
       metaspace("first", true),
       "Hello<s>Hello",
       {M + "Hello", "<s>", "H", "ello"}},
      {"always: a marker after an added token",
       {},
       metaspace("always", true),
       "Hello<s>Hello",
       {M + "Hello", "<s>", M + "Hello"}},
      {"never", {}, metaspace("never", true), "Hello world", {"H", "ello", M + "world"}},
      {"prepend and replace, leading space", pr, {}, " Hello", {M, M + "Hello"}},
      {"added token at both ends", pr, {}, "<s>Hello</s>", {"<s>", M + "Hello", "</s>"}},
      {"added tokens back to back", pr, {}, "<s></s>", {"<s>", "</s>"}},
      {"runs of markers stay together", pr, {}, "x   x", {M + "x", M + M + M, "x"}},
      {"a marker in the text", pr, {}, M + "x", {M + M, "x"}},
      {"split before safe punctuation", pr, {}, "Hello. l.", {M + "Hello", ".", M, "l", "."}},
      {"no split where a token joins", pr, {}, "wo.", {M + "w", "o."}},
      {"empty", pr, {}, "", {}},
      {"byte fallback", pr, {}, "\xC3\xBC", {M, "<0xC3>", "<0xBC>"}},
      {"CJK", pr, {}, "\xE6\x97\xA5\xE6\x9C\xAC", {M, "\xE6\x97\xA5\xE6\x9C\xAC"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.json.normalizer = c.norm;
    f.json.pre_tokenizer = c.pre;
    const SentencePieceBPE m = f.build();
    EXPECT_EQ(f.tokens(encode(m, c.text)), c.tokens) << c.name;
    EXPECT_EQ(f.tokens(encode(without_shortcut(m), c.text)), c.tokens)
        << c.name << " (general path)";
  }
}

TEST(SentencePieceEncode, AddedTokenStripAndNormalizedMatching) {
  Fixture f;
  f.json.normalizer = sequence({prepend_metaspace(), replace_literal(" ", M)});
  f.json.added_tokens.push_back({6000, "[L]", false, true, false, false});
  f.json.added_tokens.push_back({6001, "[R]", false, false, true, false});
  f.json.added_tokens.push_back({6002, "wor", false, false, false, true});
  const SentencePieceBPE m = f.build();
  ASSERT_EQ(m.parts().fast_mode, FastMode::General);
  const auto M_ = M;
  // Raw tokens: lstrip eats whitespace before, rstrip after.
  EXPECT_EQ(f.tokens(encode(m, "x \t[L]x")),
            (std::vector<std::string>{M_ + "x", "#6000", M_ + "x"}));
  EXPECT_EQ(f.tokens(encode(m, "x[R] \u3000x")),
            (std::vector<std::string>{M_ + "x", "#6001", M_ + "x"}));
  // "wor" is normalized to "▁wor" and matched in normalized text only.
  EXPECT_EQ(f.tokens(encode(m, "x wor")), (std::vector<std::string>{M_ + "x", "#6002"}));
  EXPECT_EQ(f.tokens(encode(m, "xwor")), (std::vector<std::string>{M_ + "x", "w", "or"}));
}

TEST(SentencePieceEncode, NoNormalizeMatchesNormalizedDocument) {
  Fixture f;
  f.json.pre_tokenizer = metaspace("always", true);
  const SentencePieceBPE m = f.build();
  SpEncodeContext ctx;
  std::vector<TokenId> a, b;
  m.encode_no_normalize(ctx, M + "Hello" + M + "world", a);
  m.encode_document(ctx, "Hello world", b);
  EXPECT_EQ(a, b);
  // A literal space is a character of its own, even in a shortcut mode
  // whose cache keys use spaces for markers.
  std::vector<TokenId> c, d;
  m.encode_document(ctx, " x", c);
  m.encode_no_normalize(ctx, " x", d);
  EXPECT_EQ(f.tokens(c), (std::vector<std::string>{M + "x"}));
  EXPECT_EQ(f.tokens(d), (std::vector<std::string>{"<0x20>", "x"}));
}

TEST(SentencePieceDecode, Cases) {
  Fixture f;
  f.json.pre_tokenizer = metaspace("always", true);
  const SentencePieceBPE m = f.build();
  const TokenId hello = f.id(M + "Hello");
  EXPECT_EQ(m.decode(std::vector<TokenId>{hello}).value(), "Hello");
  EXPECT_EQ(m.decode(std::vector<TokenId>{hello, f.id(M + "world")}).value(), "Hello world");
  EXPECT_EQ(m.decode(std::vector<TokenId>{f.id(M), hello}).value(), " Hello"); // one space goes
  // A run of byte tokens that is not valid UTF-8: one U+FFFD per byte (as
  // tokenizers' ByteFallback decoder); a "▁" spelled by byte tokens stays.
  const TokenId e6 = f.id("<0xE6>"), x97 = f.id("<0x97>"), ff = f.id("<0xFF>");
  const TokenId x = f.id("x");
  EXPECT_EQ(m.decode(std::vector<TokenId>{x, e6, x97, x}).value(), "x\uFFFD\uFFFDx");
  EXPECT_EQ(m.decode(std::vector<TokenId>{e6, ff, x97}).value(), "\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(m.decode(std::vector<TokenId>{e6, x97, f.id("<0xA5>"), x}).value(), "\xE6\x97\xA5x");
  // The whole run counts: a valid character before a stray byte goes too.
  EXPECT_EQ(m.decode(std::vector<TokenId>{e6, x97, f.id("<0xA5>"), e6, x}).value(),
            "\uFFFD\uFFFD\uFFFD\uFFFDx");
  const TokenId e2 = f.id("<0xE2>"), x96 = f.id("<0x96>"), x81 = f.id("<0x81>");
  EXPECT_EQ(m.decode(std::vector<TokenId>{x, e2, x96, x81, x}).value(), "x" + M + "x");
  // An id past the vocabulary anywhere in the list refuses the whole list.
  for (const TokenId bad : {TokenId(m.vocab_size()), TokenId(0xFFFFFFFF)}) {
    const auto refused = m.decode(std::vector<TokenId>{hello, bad});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Value);
    EXPECT_EQ(refused.error().message(), "token id " + std::to_string(bad) +
                                             " is out of range (vocab_size is " +
                                             std::to_string(m.vocab_size()) + ")");
  }

  Fixture g;
  g.json.pre_tokenizer = metaspace("never", true);
  EXPECT_EQ(g.build().decode(std::vector<TokenId>{hello}).value(), " Hello");
  Fixture h;
  h.json.normalizer = sequence({prepend_metaspace(), replace_literal(" ", M)});
  EXPECT_EQ(h.build().decode(std::vector<TokenId>{hello}).value(), "Hello");
}

// ---------------------------------------------------------------------------
// Invariants on random text

// `count` documents, a hundred times more under TESSARK_STRESS.
std::vector<std::string> random_documents(uint64_t seed, size_t count) {
  if (std::getenv("TESSARK_STRESS")) count *= 100;
  testing::RandomText rng(seed);
  const char* extras[] = {"<s>",     "</s>",  "\xE2\x96\x81", "  ",
                          "Hello",   "world", "o.",           "l.",
                          "!!",      "xxx",   " .",           "\xE6\x97\xA5\xE6\x9C\xAC",
                          "\xC3\xA9"};
  std::vector<std::string> docs;
  for (size_t i = 0; i < count; ++i) {
    std::string d;
    const size_t parts = rng.pick(12);
    for (size_t k = 0; k < parts; ++k) {
      if (rng.pick(2)) {
        d += extras[rng.pick(std::size(extras))];
      } else {
        d += rng.document(rng.pick(40));
      }
    }
    docs.push_back(d);
  }
  return docs;
}

struct Config {
  const char* name;
  std::optional<hf::NormalizerJson> norm;
  std::optional<hf::PreTokenizerJson> pre;
};

std::vector<Config> configs() {
  return {
      {"prepend+replace", sequence({prepend_metaspace(), replace_literal(" ", M)}), {}},
      {"replace", replace_literal(" ", M), {}},
      {"metaspace always split", {}, metaspace("always", true)},
      {"metaspace always", {}, metaspace("always", false)},
      {"metaspace first split", {}, metaspace("first", true)},
      {"metaspace first", {}, metaspace("first", false)},
      {"metaspace never split", {}, metaspace("never", true)},
      {"metaspace never", {}, metaspace("never", false)},
      {"replace, metaspace first", replace_literal(" ", M), metaspace("first", true)},
      {"strip+collapse", sequence({normalizer("Strip"), replace_regex(" {2,}", " ")}),
       metaspace("always", true)},
      {"precompiled", precompiled(), metaspace("always", false)},
  };
}

TEST(SentencePieceEncode, ShortcutsAgreeWithGeneralPathRandom) {
  const auto docs = random_documents(21, 1500);
  for (const Config& c : configs()) {
    Fixture f;
    f.json.normalizer = c.norm;
    f.json.pre_tokenizer = c.pre;
    const SentencePieceBPE fast = f.build();
    const SentencePieceBPE general = without_shortcut(fast);
    SpEncodeContext a, b;
    for (const std::string& d : docs) {
      std::vector<TokenId> x, y;
      fast.encode_document(a, d, x);
      general.encode_document(b, d, y);
      ASSERT_EQ(x, y) << c.name << ": " << ::testing::PrintToString(d);
    }
  }
}

TEST(SentencePieceEncode, PiecesAgreeWithWholeSegmentsRandom) {
  const auto docs = random_documents(22, 1500);
  for (const Config& c : configs()) {
    Fixture f;
    f.json.normalizer = c.norm;
    f.json.pre_tokenizer = c.pre;
    const SentencePieceBPE split = f.build();
    if (split.parts().split_mode == SplitMode::EveryMarker) continue; // the split is the definition
    const SentencePieceBPE whole = without_shortcut(split, SplitMode::NoSplit);
    SpEncodeContext a, b;
    for (const std::string& d : docs) {
      std::vector<TokenId> x, y;
      split.encode_document(a, d, x);
      whole.encode_document(b, d, y);
      ASSERT_EQ(x, y) << c.name << ": " << ::testing::PrintToString(d);
    }
  }
}

TEST(SentencePieceEncode, CacheStartingOverKeepsIds) {
  Fixture f;
  f.json.normalizer = sequence({prepend_metaspace(), replace_literal(" ", M)});
  const SentencePieceBPE m = f.build();
  const auto docs = random_documents(23, 400);
  SpEncodeContext small, big;
  small.set_cache_arena_limit(300);
  for (int round = 0; round < 2; ++round) {
    for (const std::string& d : docs) {
      std::vector<TokenId> x, y;
      m.encode_document(small, d, x);
      m.encode_document(big, d, y);
      ASSERT_EQ(x, y) << ::testing::PrintToString(d);
    }
  }
  EXPECT_LE(small.cache().arena_size(), 300u);
  EXPECT_GT(big.cache().short_entries(), 100u);
}

// The same invariants with the Llama-2 vocabulary and merges, under every
// configuration that has a shortcut, over corpus documents and random text.
TEST(SentencePieceEncode, LlamaShortcutsAndPiecesAgreeRandom) {
  const auto dir = testing::data_dir();
  if (!dir) GTEST_SKIP() << "reference data folder not found: set TESSARK_DATA_DIR";
  auto json = hf::read_tokenizer_json((*dir / "tokenizers" / "llama2.tokenizer.json").string());
  ASSERT_TRUE(json) << json.error().report();
  std::vector<std::string> docs = random_documents(24, 600);
  const auto corpus = testing::corpus_files();
  for (const auto& file : corpus) {
    const auto texts = testing::read_jsonl_texts(file);
    for (size_t i = 0; i < texts.size(); i += texts.size() / 20)
      docs.push_back(texts[i].substr(0, 20000));
  }
  std::vector<Config> cases = configs();
  cases.push_back({"llama2 as is", json->normalizer, json->pre_tokenizer});
  for (const Config& c : cases) {
    hf::TokenizerJson edited = *json;
    edited.normalizer = c.norm;
    edited.pre_tokenizer = c.pre;
    auto built = hf::build_sentencepiece(edited);
    ASSERT_TRUE(built) << c.name << ": " << built.error().report();
    const SentencePieceBPE& model = *built;
    const SentencePieceBPE general = without_shortcut(model);
    const SentencePieceBPE whole = without_shortcut(model, SplitMode::NoSplit);
    const bool check_whole = model.parts().split_mode == SplitMode::AfterRuns;
    SpEncodeContext a, b, w;
    for (const std::string& d : docs) {
      std::vector<TokenId> x, y, z;
      model.encode_document(a, d, x);
      general.encode_document(b, d, y);
      ASSERT_EQ(x, y) << c.name << ": " << ::testing::PrintToString(d.substr(0, 300));
      if (!check_whole) continue;
      whole.encode_document(w, d, z);
      ASSERT_EQ(x, z) << c.name
                      << " (whole segments): " << ::testing::PrintToString(d.substr(0, 300));
    }
  }
}

} // namespace
} // namespace tessark::bpe
