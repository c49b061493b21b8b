// The SentencePiece-style engine built from tokenizer.json records: every
// refusal with its message, the vocabulary and merge rules, and one table of
// configurations (Metaspace prepend schemes always/first/never, split or not,
// Replace, Strip, Precompiled, Prepend, added tokens raw or normalized) that
// every check runs over: the split and shortcut modes chosen, the tokens and
// decoded text of its cases, decoding rules, a decode round trip on random
// text, every shortcut giving the ids of the general path, pieces giving the
// ids of whole segments, batch rows equal to documents encoded alone, and the
// same invariants with the Llama-2 vocabulary.
#include "bpe/sentencepiece.hpp"
#include "charsmap_builder.hpp"
#include "encode/sentencepiece_batch.hpp"
#include "load_tokenizer/hf_reader.hpp"
#include "load_tokenizer/hf_sentencepiece.hpp"
#include "random_text.hpp"
#include "test_data.hpp"
#include "token_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tessark::bpe {
namespace {

// Kept as a std::string so that expressions such as M + "Hello" concatenate. The character is
// U+2581, and its three UTF-8 bytes are why the byte fallback tests look at <0xE2>, <0x96> and
// <0x81>.
const std::string M = "\xE2\x96\x81"; // ▁

// Standard padded base64: three input bytes become four characters of six bits each. A single byte
// 0x66 gives v = 0x660000, whose top two groups are 25 and 32, so the output is "Zg==". Empty
// input gives an empty string.
std::string base64(std::string_view in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // The bound i + 3 <= size avoids unsigned subtraction on short input and leaves i at the first
  // byte of a tail of zero, one or two bytes, which the branches after the loop pad.
  for (; i + 3 <= in.size(); i += 3) {
    // The uint8_t casts are needed because char may be signed: a byte of 0x80 or more would
    // otherwise sign-extend and fill the higher bits of v, corrupting the groups of its
    // neighbours.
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
  // The input of the builder and the place tests edit. A change here has no effect on a model
  // already built; build() has to be called again to see it.
  hf::TokenizerJson json;
  // Tests that erase entries from json.model.vocab leave this list alone, so id() keeps returning
  // the number a string was first given and the remaining ids do not shift.
  std::vector<std::string> names; // id -> vocabulary string

  // Insertion order fixes the ids: <unk>, <s> and </s> are 0 to 2, the byte tokens 3 to 258 (so
  // <0x41> is 3 + 65 = 68), the fifteen characters 259 to 273, and the merge results follow from
  // 274.
  Fixture() {
    json.model.byte_fallback = true;
    for (const char* s : {"<unk>", "<s>", "</s>"}) add(s);
    for (int b = 0; b < 256; ++b) {
      // A name such as <0xFF> takes six characters and a terminator, so eight bytes are enough.
      // The names must have uppercase hex digits, since only those become fallback tokens.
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
    // Position is rank, and lower ranks merge first. "▁Hello" goes ▁H, el, ell, ello, ▁Hello,
    // while "Hello" without a marker stops at H and ello. The ranks also explain "▁▁▁x": the
    // marker pairs rank before (▁, x), so the run joins first and x is left alone. Reordering this
    // list changes the expected tokens of the tables below.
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
    // Each result is added before the next pair is read, so later pairs can use it as an operand.
    // Both halves and the concatenation must be in the vocabulary or the builder refuses the
    // merge.
    for (const auto& [l, r] : merges) {
      add(l + r);
      json.model.merges.emplace_back(l, r);
    }
    for (const char* s : {"<unk>", "<s>", "</s>"})
      json.added_tokens.push_back({id(s), s, true, false, false, false});
  }
  // A string already present is ignored, which keeps ids unique and without gaps. The new id is
  // the size of names before the push, so the vocabulary entry has to be made first; swapping the
  // two lines would shift each id by one.
  void add(const std::string& s) {
    for (const std::string& n : names)
      if (n == s) return;
    json.model.vocab.emplace_back(s, uint32_t(names.size()));
    names.push_back(s);
  }
  // Finds vocabulary strings only, not added tokens given ids past them. An unknown string marks
  // the test as failed and returns 0, the id of <unk>, so that the test can run on instead of
  // stopping here.
  TokenId id(const std::string& s) const {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) return TokenId(i);
    ADD_FAILURE() << "no token " << s;
    return 0;
  }
  // Reports a refusal as a test failure and then returns an empty model, because a function with a
  // return value cannot use the ASSERT macros. The json is only read, so one fixture can be edited
  // and built several times.
  SentencePieceBPE build() const {
    auto m = hf::build_sentencepiece(json);
    EXPECT_TRUE(m) << (m ? "" : m.error().report());
    return m ? std::move(*m) : SentencePieceBPE(SentencePieceParts{});
  }
  // Appends an added token at the id tokenizers gives it: the next after
  // the vocabulary and the added tokens before it that are not in it.
  void add_token(hf::AddedToken token) {
    // With the 292 strings of the plain fixture, the first added token gets 292 and the second
    // 293; <unk>, <s> and </s> lie inside the vocabulary and are not counted. Calls to add() have
    // to come before this one, since a string added later would take the same id.
    token.id = uint32_t(names.size());
    for (const hf::AddedToken& t : json.added_tokens) token.id += t.id >= names.size();
    json.added_tokens.push_back(std::move(token));
  }
  // Vocabulary strings, added tokens' contents, "#id" for other ids.
  std::vector<std::string> tokens(const std::vector<TokenId>& ids) const {
    std::vector<std::string> out;
    for (TokenId i : ids) {
      const auto added = std::find_if(json.added_tokens.begin(), json.added_tokens.end(),
                                      [&](const hf::AddedToken& t) { return t.id == i; });
      // The vocabulary is asked first, so <s>, which is both a vocabulary string and an added
      // token, is found by its index. Added contents are used just for ids past names, and an id
      // known to neither still prints, which makes a mismatch readable.
      if (i < names.size()) {
        out.push_back(names[i]);
      } else if (added != json.added_tokens.end()) {
        out.push_back(added->content);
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
  // The parts are a separate object, so the model passed in keeps its own modes and can be
  // compared with the result. Vocabulary, merges and normalizer carry over unchanged, which leaves
  // the modes as the sole difference between the two.
  SentencePieceParts parts = m.parts();
  parts.fast_mode = FastMode::General;
  if (split) parts.split_mode = *split;
  return SentencePieceBPE(std::move(parts));
}

// A new context for each call means an empty cache, so a result cannot depend on texts encoded
// earlier. The random tests further down keep one context over many documents to cover the
// opposite case.
std::vector<TokenId> encode(const SentencePieceBPE& m, std::string_view text) {
  SpEncodeContext ctx;
  std::vector<TokenId> out;
  m.encode_document(ctx, text, out);
  return out;
}

// Sets the type and leaves the other options unset. The refusal cases rely on this to get a
// Prepend without text or a Precompiled without a map, and the Strip test to reach the defaults.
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
  // The first member of Pattern is the regex and the second the literal; exactly one is set. This
  // helper fills the literal, and replace_regex the other.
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
// The map covers several characters to one (e and U+0301 to é), one to several (the fi ligature),
// one to nothing (U+200B) and various characters to a space. Those spaces are then turned into
// markers by the Metaspace step that the table puts after it.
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
// An empty optional stands for a key absent from the JSON, so passing {} for scheme or split tests
// the builder's default instead of a stated value.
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

// The Llama-2 file's decoder, with or without its one-space Strip.
hf::DecoderJson decoder_steps(bool strip) {
  hf::DecoderJson seq, replace, fallback, fuse, strip_one;
  seq.type = "Sequence";
  replace.type = "Replace";
  replace.pattern = hf::Pattern{std::nullopt, std::string(M)};
  replace.content = " ";
  fallback.type = "ByteFallback";
  fuse.type = "Fuse";
  strip_one.type = "Strip";
  strip_one.content = " ";
  // Start 1 and stop 0 mean one space at the front and none at the end. It undoes the single
  // marker that encoding prepends and leaves further leading spaces of the text in place.
  strip_one.start = 1;
  strip_one.stop = 0;
  // The list takes copies, so the steps must be filled in before this line. Their order matters:
  // Replace sees whole token strings before ByteFallback turns byte tokens into text.
  seq.decoders = {replace, fallback, fuse};
  if (strip) seq.decoders.push_back(strip_one);
  return seq;
}

TEST(SentencePieceBuild, DecodersThatDecodeAsTheEngineDoes) {
  Fixture f;
  f.json.normalizer = sequence({prepend_metaspace(), replace_literal(" ", M)});
  f.json.decoder = decoder_steps(true);
  EXPECT_TRUE(hf::build_sentencepiece(f.json));
  // Without this reset the Prepend step would stay active next to the Metaspace scheme, and the
  // following builds would no longer test what the pre_tokenizer alone calls for.
  f.json.normalizer.reset();
  f.json.pre_tokenizer = metaspace("never", false);
  f.json.decoder = decoder_steps(false);
  EXPECT_TRUE(hf::build_sentencepiece(f.json));
  f.json.pre_tokenizer = metaspace("first", false);
  f.json.decoder = decoder_steps(true);
  EXPECT_TRUE(hf::build_sentencepiece(f.json));
}

TEST(SentencePieceBuild, RefusesWithExactMessages) {
  struct Case {
    const char* name;
    std::function<void(hf::TokenizerJson&)> edit;
    std::string message;
  };
  // Each edit spoils one thing in a model that otherwise builds, and the whole message is
  // compared. The merge row takes its index from an untouched Fixture: the bad pair is appended
  // after merges 0 to 17, so the message says model.merges[18].
  const Case cases[] = {
      {"no byte fallback", [](auto& j) { j.model.byte_fallback = false; },
       "Only byte_fallback tokenizers are supported"},
      {"no byte tokens",
       [](auto& j) {
         // Removes the byte tokens but leaves byte_fallback true, so the build gets past the first
         // refusal and reaches the one for missing byte tokens.
         std::erase_if(j.model.vocab, [](auto& e) { return e.first.rfind("<0x", 0) == 0; });
       },
       "byte_fallback is set but the vocab has no <0xHH> byte tokens"},
      {"prepend without text", [](auto& j) { j.normalizer = normalizer("Prepend"); },
       "Prepend normalizer without a `prepend` string"},
      {"replace without content",
       [](auto& j) {
         // Starts from a Replace that is accepted and clears one member, so that nothing except
         // the missing content can cause the refusal.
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
         // A Sequence holding a single Metaspace is accepted, as MetaspaceDefaults shows. With a
         // second step the refusal names the Sequence itself and not the member that is in the
         // way.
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
         // The quote inside the replacement checks that the message escapes it: the value appears
         // as Some("_\"").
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
      // What both engines refuse, and what this one does not do.
      {"dropout", [](auto& j) { j.model.dropout = 0.5; },
       "model.dropout 0.5 is not supported (BPE dropout draws merges at random)"},
      {"end of word suffix", [](auto& j) { j.model.end_of_word_suffix = "</w>"; },
       "model.end_of_word_suffix \"</w>\" is not supported"},
      {"ignore_merges", [](auto& j) { j.model.ignore_merges = true; },
       "model.ignore_merges true is not supported for byte_fallback models"},
      {"single_word",
       [](auto& j) {
         // Clearing the list puts the offending token at index 0, the index the message quotes.
         j.added_tokens.clear();
         j.added_tokens.push_back({7000, "<w>", false, false, false, false, true});
       },
       "added_tokens[0] \"<w>\": single_word true is not supported"},
      {"merge of a string outside the vocabulary",
       [](auto& j) { j.model.merges.push_back({"q", "zz"}); },
       "model.merges[" + std::to_string(Fixture().json.model.merges.size()) +
           "] (\"q\", \"zz\"): \"q\" is not in the vocabulary"},
      // A decoder must decode as this engine does.
      {"decoder without the strip the prepended marker needs",
       [](auto& j) {
         j.normalizer = sequence({prepend_metaspace(), replace_literal(" ", M)});
         j.decoder = decoder_steps(false);
       },
       "decoder Sequence [Replace, ByteFallback, Fuse] is not supported: a byte_fallback model "
       "decodes as the Sequence [Replace \"\u2581\" with \" \", ByteFallback, Fuse, Strip one "
       "leading \" \"] (what its normalizer and pre_tokenizer call for)"},
      {"a strip without a prepended marker",
       [](auto& j) {
         j.pre_tokenizer = metaspace("never", true);
         j.decoder = decoder_steps(true);
       },
       "decoder Sequence [Replace, ByteFallback, Fuse, Strip] is not supported: a byte_fallback "
       "model decodes as the Sequence [Replace \"\u2581\" with \" \", ByteFallback, Fuse] (what "
       "its normalizer and pre_tokenizer call for)"},
      {"another decoder",
       [](auto& j) {
         j.pre_tokenizer = metaspace("always", true);
         hf::DecoderJson d;
         d.type = "Metaspace";
         j.decoder = d;
       },
       "decoder Metaspace is not supported: a byte_fallback model decodes as the Sequence "
       "[Replace \"\u2581\" with \" \", ByteFallback, Fuse, Strip one leading \" \"] (what its "
       "normalizer and pre_tokenizer call for)"},
  };
  for (const Case& c : cases) {
    // A fresh fixture per case keeps one edit from reaching the next, which matters because the
    // first failure found decides the message.
    Fixture f;
    c.edit(f.json);
    auto m = hf::build_sentencepiece(f.json);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message(), c.message) << c.name;
    // The message is compared without its cause, so this checks separately that the decoding error
    // is still attached underneath.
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
  // The byte token for "A" returns at a far higher id. The vocabulary size is therefore the
  // highest id plus one, 5001, and not the number of entries.
  f.json.model.vocab.emplace_back("<0x41>", 5000);
  const SentencePieceBPE m = f.build();
  EXPECT_EQ(m.vocab_size(), 5001u);
  EXPECT_EQ(m.parts().vocab[f.id("<0x0a>")].view(), "\n");
  EXPECT_EQ(m.parts().vocab[5000].view(), "A");
  EXPECT_EQ(m.parts().byte_fallback_ids[0x0A], f.id("<0x0A>"));
  // The entry of an erased byte token is kNoToken. This is what makes the encoder drop the second
  // byte of "\xC3\xBC" in the check at the end of this test.
  EXPECT_EQ(m.parts().byte_fallback_ids[0xBC], kNoToken);
  EXPECT_EQ(m.parts().byte_fallback_ids['A'], 5000u);
  // The ordinary token wins the reverse map over the byte token.
  EXPECT_EQ(m.parts().token_ids.at("A"), f.id("A"));
  // The character token is preferred where one exists. There is no token "z" in the fixture, so
  // the next line gets the byte token of 0x7A instead.
  EXPECT_EQ(m.parts().ascii_ids['A'], f.id("A"));
  EXPECT_EQ(m.parts().ascii_ids['z'], f.id("<0x7A>"));
  EXPECT_EQ(m.parts().space_ids, std::vector<TokenId>{f.id(M)});
  // A character without a token becomes byte tokens; a byte without one is dropped.
  EXPECT_EQ(f.tokens(encode(m, "\xC3\xBC")), (std::vector<std::string>{"<0xC3>"}));
  // Both bytes of this character still have tokens, so nothing is dropped. It differs from the
  // previous text only in its second byte, which shows that the loss there comes from the erased
  // <0xBC>.
  EXPECT_EQ(f.tokens(encode(m, "\xC3\xA4")), (std::vector<std::string>{"<0xC3>", "<0xA4>"}));
}

TEST(SentencePieceBuild, SpaceIdsFromByteTokensWithoutMetaspaceToken) {
  Fixture f;
  std::erase_if(f.json.model.vocab, [](auto& e) { return e.first == M || e.first == "<0xE2>"; });
  // Merges naming the marker have to go with it, or the build would refuse them as outside the
  // vocabulary. Testing the left half is enough, since each fixture merge that contains a marker
  // has one at the start of that half.
  std::erase_if(f.json.model.merges, [](auto& m) { return m.first.starts_with(M); });
  const SentencePieceBPE m = f.build();
  // The marker's bytes are E2 96 81. With <0xE2> erased as well, a space becomes just the ids of
  // the other two, in order.
  EXPECT_EQ(m.parts().space_ids, (std::vector<TokenId>{f.id("<0x96>"), f.id("<0x81>")}));
}

TEST(SentencePieceBuild, MergeRanksAndRepeats) {
  hf::TokenizerJson j;
  j.model.byte_fallback = true;
  // Ids are written out so the lookups below can be read directly: a is 1, b is 2, and find(2, 1)
  // asks for the pair (b, a).
  j.model.vocab = {{"<0x61>", 0}, {"a", 1}, {"b", 2}, {"ab", 3}, {"ba", 4}, {"aa", 5}};
  // A pair listed again takes its last position, as tokenizers reads it; the
  // strings are looked up as written ("<0x61>" is the byte token, not "a").
  j.model.merges = {{"a", "b"}, {"b", "a"}, {"a", "b"}, {"a", "a"}};
  auto m = hf::build_sentencepiece(j);
  ASSERT_TRUE(m) << m.error().report();
  // Four pairs are listed but three remain. The pair (a, b) counts at its last position, after (b,
  // a), and the ranks are then numbered without a gap as 0, 1 and 2.
  ASSERT_EQ(m->parts().merges.size(), 3u);
  EXPECT_EQ(m->parts().merges.find(2, 1)->rank, 0u);
  EXPECT_EQ(m->parts().merges.find(1, 2)->rank, 1u);
  EXPECT_EQ(m->parts().merges.find(1, 1)->rank, 2u);
  const auto list = m->merge_list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], std::make_pair(std::string_view("b"), std::string_view("a")));
  EXPECT_EQ(list[1], std::make_pair(std::string_view("a"), std::string_view("b")));
  EXPECT_EQ(list[2], std::make_pair(std::string_view("a"), std::string_view("a")));
  // Both halves are vocabulary strings here, so the refusal has to come from the joined string. If
  // <0x61> were read as "a", the result "ab" would exist and the merge would be accepted.
  j.model.merges = {{"<0x61>", "b"}};
  EXPECT_EQ(hf::build_sentencepiece(j).error().message(),
            "model.merges[0] (\"<0x61>\", \"b\"): their concatenation \"<0x61>b\" is not in "
            "the vocabulary");
}

TEST(SentencePieceBuild, AddedTokens) {
  Fixture f;
  f.json.normalizer = sequence({prepend_metaspace(), replace_literal(" ", M)});
  // Taken before the tokens are added, so <extra> has id n. The entry for "x" reuses its
  // vocabulary id and does not advance the count, so "Hi there" gets n + 1 and the size is n + 2.
  const size_t n = f.names.size();
  f.add_token({0, "<extra>", false, true, false, false});
  f.json.added_tokens.push_back(
      {f.id("x"), "x", false, false, false, false}); // a vocabulary string
  f.add_token({0, "Hi there", false, false, false, true});
  const SentencePieceBPE m = f.build();
  EXPECT_EQ(m.vocab_size(), n + 2);
  EXPECT_EQ(m.parts().vocab[n].view(), "<extra>");
  EXPECT_EQ(m.parts().vocab[f.id("x")].view(), "x");
  // The three tokens of the fixture come first, then <extra> and "x", so index 3 below is <extra>.
  // "Hi there" is kept in the other list because its normalized flag is set.
  ASSERT_EQ(m.parts().raw_added_tokens.size(), 5u);
  EXPECT_TRUE(m.parts().raw_added_tokens[3].lstrip);
  ASSERT_EQ(m.parts().normalized_added_tokens.size(), 1u);
  // The content goes through the model's own normalizer, here a Prepend and a Replace, so that it
  // can be matched in text that has been normalized the same way.
  EXPECT_EQ(m.parts().normalized_added_tokens[0].content, M + "Hi" + M + "there");
  EXPECT_EQ(m.parts().fast_mode,
            FastMode::General); // normalized added tokens need the general path
}

TEST(SentencePieceBuild, MetaspaceDefaults) {
  // The rules under test: a stated scheme wins over add_prefix_space, as in the last row. Without
  // a scheme, false gives Never, while true or an absent value gives Always. An absent split means
  // true.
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
    // With no replacement given the builder must still accept the step, and the one-element
    // Sequence below must act like the Metaspace step alone.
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
  // The order of this list is fixed, and the checks below index into it: 0 is the full stop and 6
  // the exclamation mark.
  EXPECT_EQ(bytes, ".,\");:!?");
  const SplitChar& dot = m.parts().split_chars[0];
  // The token "o." spans the boundary, so cutting between "o" and the full stop could change the
  // result. No token joins "l" and a full stop, so a cut there is allowed. The same reasoning
  // applies to "!!" below.
  EXPECT_FALSE(dot.safe_after('o'));
  EXPECT_TRUE(dot.safe_after('l'));
  EXPECT_FALSE(m.parts().split_chars[6].safe_after('!'));
  EXPECT_TRUE(m.parts().split_chars[6].safe_after('o'));

  // A punctuation byte that every byte precedes in some token is no split char.
  Fixture g;
  // Once each of the 256 byte values precedes "?" in some token, there is no byte after which a
  // cut could be made, and "?" leaves the list. The other characters stay, including "!", which
  // gains only a token that starts with it.
  for (int b = 0; b < 256; ++b) g.add(std::string(1, char(b)) + "?");
  std::string full;
  const SentencePieceBPE all_joined = g.build();
  for (const SplitChar& c : all_joined.parts().split_chars) full += char(c.byte);
  EXPECT_EQ(full, ".,\");:!");
}

// tokenizers 1.x reads an empty literal as matching nothing (0.x inserted the
// content at every boundary).
TEST(SentencePieceBuild, ReplaceWithAnEmptyLiteralChangesNothing) {
  Fixture f;
  f.json.normalizer = replace_literal("", "X");
  const SentencePieceBPE m = f.build();
  EXPECT_EQ(m.normalize("ab\xC3\xA9"), "ab\xC3\xA9");
  EXPECT_EQ(m.normalize(""), "");
}

TEST(SentencePieceBuild, StripDefaultsToBothEnds) {
  Fixture f;
  f.json.normalizer = normalizer("Strip");
  const SentencePieceBPE m = f.build();
  // Unicode whitespace such as U+3000 and U+2029 is stripped along with space and tab, while the
  // space inside the text stays.
  EXPECT_EQ(m.normalize(" \t\u3000x y\u2029 "), "x y");
  f.json.normalizer->strip_right = false;
  EXPECT_EQ(f.build().normalize(" x "), "x ");
}

// ---------------------------------------------------------------------------
// Encoding

TEST(SentencePieceEncode, NoNormalizeMatchesNormalizedDocument) {
  Fixture f;
  f.json.pre_tokenizer = metaspace("always", true);
  const SentencePieceBPE m = f.build();
  // The context is shared on purpose: both entry points use the same cache, so the second result
  // may come from what the first one stored.
  SpEncodeContext ctx;
  std::vector<TokenId> a, b;
  m.encode_no_normalize(ctx, M + "Hello" + M + "world", a);
  m.encode_document(ctx, "Hello world", b);
  EXPECT_EQ(a, b);
  // A literal space is a character of its own, even in a shortcut mode
  // whose cache keys use spaces for markers.
  std::vector<TokenId> c, d;
  // This call comes first so that the cache already holds the piece for "▁x". If the literal text
  // " x" used the same key, the next call would wrongly return that token instead of <0x20> and
  // "x".
  m.encode_document(ctx, " x", c);
  m.encode_no_normalize(ctx, " x", d);
  EXPECT_EQ(f.tokens(c), (std::vector<std::string>{M + "x"}));
  EXPECT_EQ(f.tokens(d), (std::vector<std::string>{"<0x20>", "x"}));
}

// `count` documents, a hundred times more under TESSARK_STRESS.
std::vector<std::string> random_documents(uint64_t seed, size_t count) {
  // The variable only has to exist; its value is not read. The seed stays the same in both
  // settings.
  if (std::getenv("TESSARK_STRESS")) count *= 100;
  testing::RandomText rng(seed);
  // Strings that touch the small model's merges, its split characters and the added tokens.
  // General random text would seldom contain them, so they are mixed in to exercise these rules
  // often.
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

TEST(SentencePieceEncode, CacheStartingOverKeepsIds) {
  Fixture f;
  f.json.normalizer = sequence({prepend_metaspace(), replace_literal(" ", M)});
  const SentencePieceBPE m = f.build();
  const auto docs = random_documents(23, 400);
  SpEncodeContext small, big;
  // The small limit forces this cache to start over again and again, while the other keeps its
  // default. Both must return the same ids throughout.
  small.set_cache_arena_limit(300);
  // The second round repeats the same documents, so the large cache can answer from entries of the
  // first round while the small one has meanwhile thrown entries away.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& d : docs) {
      std::vector<TokenId> x, y;
      m.encode_document(small, d, x);
      m.encode_document(big, d, y);
      ASSERT_EQ(x, y) << ::testing::PrintToString(d);
    }
  }
  EXPECT_LE(small.cache().arena_size(), 300u);
  // Confirms that the large cache really stored pieces. Without this check the comparison could
  // pass with nothing cached on either side.
  EXPECT_GT(big.cache().short_entries(), 100u);
}

// The Llama-2 tokenizer.json and documents to encode with it (random ones and
// a sample of the corpus), read once.
struct LlamaDocuments {
  std::optional<hf::TokenizerJson> json; // none without the reference data
  std::string error;
  std::vector<std::string> docs;
};

const LlamaDocuments& llama_documents() {
  static const LlamaDocuments loaded = [] {
    LlamaDocuments out;
    const auto dir = testing::data_dir();
    // Leaves both json and error empty, which the test takes as a reason to skip. A file that is
    // there but cannot be read sets error instead and fails the test.
    if (!dir) return out;
    auto json = hf::read_tokenizer_json((*dir / "tokenizers" / "llama2.tokenizer.json").string());
    if (!json) {
      out.error = json.error().report();
      return out;
    }
    out.json = std::move(*json);
    out.docs = random_documents(24, 600);
    for (const auto& file : testing::corpus_files()) {
      const auto texts = testing::read_jsonl_texts(file);
      for (size_t i = 0; i < texts.size(); i += texts.size() / 20)
        out.docs.push_back(texts[i].substr(0, 20000));
    }
    return out;
  }();
  return loaded;
}

// ---------------------------------------------------------------------------
// The configurations: one table, every check below runs over every row

// Which segments (the text between raw added tokens) get a "▁" prepended
// while encoding, for text whose segments neither start nor end with a space.
enum class Prefix { None, First, Every };

struct TokenCase {
  std::string text;
  std::vector<std::string> tokens;
  // Not compared in rows where strips_prefix is nullopt; such a row leaves it empty.
  std::string decoded; // decode(encode(text))
};

struct Scheme {
  const char* name;
  std::optional<hf::NormalizerJson> norm;
  std::optional<hf::PreTokenizerJson> pre;
  std::vector<hf::AddedToken> added; // besides <unk>, <s> and </s>
  // With "x▁" in the vocabulary a token can end in a marker, so cutting in front of markers could
  // change the merges. Rows with this flag expect NoSplit unless Metaspace itself asks for the
  // split.
  bool joined_marker;                // the vocabulary also has "x▁"
  SplitMode split;
  FastMode fast;
  // Read by plain_round_trip to work out the decoded text independently of the engine, so it must
  // agree with the scheme set in norm and pre.
  Prefix prefix;
  // Whether decoding drops one leading space; nullopt where it is left open.
  std::optional<bool> strips_prefix;
  std::vector<TokenCase> cases;

  Fixture fixture() const {
    Fixture f;
    // This has to come before the add_token calls below, because they number added tokens from the
    // current size of the vocabulary.
    if (joined_marker) f.add("x" + M);
    f.json.normalizer = norm;
    f.json.pre_tokenizer = pre;
    for (const hf::AddedToken& token : added) f.add_token(token);
    return f;
  }
};

const std::vector<Scheme>& schemes() {
  const auto pr = sequence({prepend_metaspace(), replace_literal(" ", M)});
  // (Their ids are the ones tokenizers gives them: Fixture::add_token.)
  const hf::AddedToken left = {0, "[L]", false, true, false, false};
  const hf::AddedToken right = {0, "[R]", false, false, true, false};
  const hf::AddedToken normalized = {0, "wor", false, false, false, true};
  using SM = SplitMode;
  using FM = FastMode;
  // The rows differ mainly in how they cut. For "x   x", EveryMarker gives the pieces ▁x, ▁, ▁,
  // ▁x, which cannot join again, while AfterRuns keeps the three markers together and they merge
  // into one token, leaving x alone. Settings that none of the Prepend modes describes, such as
  // Replace before Prepend or a Strip, expect FastMode::General.
  static const std::vector<Scheme> rows = {
      {"metaspace always, split",
       {},
       metaspace("always", true),
       {},
       false,
       SM::EveryMarker,
       FM::PrependUnlessMarked,
       Prefix::Every,
       true,
       {{"Hello world", {M + "Hello", M + "world"}, "Hello world"},
        {" Hello world", {M + "Hello", M + "world"}, "Hello world"}, // no second marker
        {"Hello<s>Hello", {M + "Hello", "<s>", M + "Hello"}, "Hello<s> Hello"},
        {"x   x", {M + "x", M, M, M + "x"}, "x   x"}}},
      {"metaspace always, no split",
       {},
       metaspace("always", false),
       {},
       false,
       SM::AfterRuns,
       FM::PrependUnlessMarked,
       Prefix::Every,
       true,
       {{"x   x", {M + "x", M + M + M, "x"}, "x   x"},
        {"Hello<s>Hello", {M + "Hello", "<s>", M + "Hello"}, "Hello<s> Hello"}}},
      {"metaspace first, split",
       {},
       metaspace("first", true),
       {},
       false,
       SM::EveryMarker,
       FM::PrependFirstUnlessMarked,
       Prefix::First,
       true,
       {{"Hello<s>Hello", {M + "Hello", "<s>", "H", "ello"}, "Hello<s>Hello"},
        {"Hello<s> Hello", {M + "Hello", "<s>", M + "Hello"}, "Hello<s> Hello"},
        {"<s>Hello", {"<s>", "H", "ello"}, "<s>Hello"}}},
      {"metaspace first, no split",
       {},
       metaspace("first", false),
       {},
       false,
       SM::AfterRuns,
       FM::PrependFirstUnlessMarked,
       Prefix::First,
       true,
       {{"Hello<s> Hello", {M + "Hello", "<s>", M + "Hello"}, "Hello<s> Hello"},
        {" Hello", {M + "Hello"}, "Hello"}}},
      {"metaspace never, split by default",
       {},
       metaspace("never", {}),
       {},
       false,
       SM::EveryMarker,
       FM::PrependNever,
       Prefix::None,
       false,
       {{"Hello world", {"H", "ello", M + "world"}, "Hello world"},
        {" Hello", {M + "Hello"}, " Hello"}}},
      {"metaspace never, no split",
       {},
       metaspace("never", false),
       {},
       false,
       SM::AfterRuns,
       FM::PrependNever,
       Prefix::None,
       false,
       {{"x   x", {"x", M + M + M, "x"}, "x   x"}}},
      {"replace alone",
       replace_literal(" ", M),
       {},
       {},
       false,
       SM::AfterRuns,
       FM::PrependNever,
       Prefix::None,
       false,
       {{"Hello world", {"H", "ello", M + "world"}, "Hello world"}}},
      {"replace in a sequence, metaspace first",
       sequence({replace_literal(" ", M)}),
       metaspace("first", true),
       {},
       false,
       SM::EveryMarker,
       FM::PrependFirstUnlessMarked,
       Prefix::First,
       true,
       {{"Hello<s>Hello", {M + "Hello", "<s>", "H", "ello"}, "Hello<s>Hello"}}},
      {"replace, metaspace first",
       replace_literal(" ", M),
       metaspace("first", true),
       {},
       false,
       SM::EveryMarker,
       FM::PrependFirstUnlessMarked,
       Prefix::First,
       true,
       {{"Hello world<s>Hello",
         {M + "Hello", M + "world", "<s>", "H", "ello"},
         "Hello world<s>Hello"}}},
      {"prepend and replace",
       pr,
       {},
       {},
       false,
       SM::AfterRuns,
       FM::PrependAlways,
       Prefix::Every,
       true,
       {{" Hello", {M, M + "Hello"}, " Hello"},
        {"<s>Hello</s>", {"<s>", M + "Hello", "</s>"}, "<s> Hello</s>"},
        {"<s></s>", {"<s>", "</s>"}, "<s></s>"},
        {"x   x", {M + "x", M + M + M, "x"}, "x   x"}, // runs of markers stay together
        {M + "x", {M + M, "x"}, " x"},
        {"Hello. l.", {M + "Hello", ".", M, "l", "."}, "Hello. l."}, // split before "."
        {"wo.", {M + "w", "o."}, "wo."},                             // no split: "o." joins
        {"", {}, ""},
        {"\xC3\xBC", {M, "<0xC3>", "<0xBC>"}, "\xC3\xBC"}, // byte fallback
        {"\xE6\x97\xA5\xE6\x9C\xAC", {M, "\xE6\x97\xA5\xE6\x9C\xAC"}, "\xE6\x97\xA5\xE6\x9C\xAC"}}},
      {"prepend and replace, metaspace split",
       pr,
       metaspace("always", true),
       {},
       false,
       SM::EveryMarker,
       FM::General,
       Prefix::Every,
       true,
       {{"x   x", {M + "x", M, M, M + "x"}, "x   x"}}},
      // Prepend does prepend a "▁" here, but decoding follows the Metaspace
      // scheme; which of the two should decide is left open.
      {"prepend and replace, metaspace never, no split",
       pr,
       metaspace("never", false),
       {},
       false,
       SM::AfterRuns,
       FM::PrependAlways,
       Prefix::Every,
       std::nullopt,
       {{"Hello world", {M + "Hello", M + "world"}, ""}}},
      {"replace then prepend",
       sequence({replace_literal(" ", M), prepend_metaspace()}),
       {},
       {},
       false,
       SM::AfterRuns,
       FM::General,
       Prefix::Every,
       true,
       {{"Hello world", {M + "Hello", M + "world"}, "Hello world"}}},
      {"nothing",
       {},
       {},
       {},
       false,
       SM::AfterRuns,
       FM::General,
       Prefix::None,
       false,
       {{"Hello", {"H", "ello"}, "Hello"}, {" x", {"<0x20>", "x"}, " x"}}},
      {"strip and collapse, metaspace split",
       sequence({normalizer("Strip"), replace_regex(" {2,}", " ")}),
       metaspace("always", true),
       {},
       false,
       SM::EveryMarker,
       FM::General,
       Prefix::Every,
       true,
       {{"  Hello   world  ", {M + "Hello", M + "world"}, "Hello world"}}},
      {"precompiled, metaspace",
       precompiled(),
       metaspace("always", false),
       {},
       false,
       SM::AfterRuns,
       FM::General,
       Prefix::Every,
       true,
       {{"Hello\xE3\x80\x80world", {M + "Hello", M + "world"}, "Hello world"}}},
      {"joined marker, no split",
       {},
       metaspace("always", false),
       {},
       true,
       SM::NoSplit,
       FM::General,
       Prefix::Every,
       true,
       {{"x x", {M + "x", M + "x"}, "x x"}}},
      {"joined marker, split",
       {},
       metaspace("always", true),
       {},
       true,
       SM::EveryMarker,
       FM::PrependUnlessMarked,
       Prefix::Every,
       true,
       {{"x x", {M + "x", M + "x"}, "x x"}}},
      {"joined marker, no metaspace",
       replace_literal(" ", M),
       {},
       {},
       true,
       SM::NoSplit,
       FM::General,
       Prefix::None,
       false,
       {{"x x", {"x", M + "x"}, "x x"}}},
      // Raw tokens: lstrip eats the whitespace before, rstrip after; the
      // normalized "wor" is "▁wor" and matches in normalized text only. It
      // decodes to its content as written, without the space it took.
      {"prepend and replace, added tokens",
       pr,
       {},
       {left, right, normalized},
       false,
       SM::AfterRuns,
       FM::General, // normalized added tokens need the general path
       Prefix::Every,
       true,
       {{"x \t[L]x", {M + "x", "[L]", M + "x"}, "x[L] x"},
        {"x[R] \u3000x", {M + "x", "[R]", M + "x"}, "x[R] x"},
        {"x wor", {M + "x", "wor"}, "xwor"},
        {"xwor", {M + "x", "w", "or"}, "xwor"}}},
      {"metaspace first, raw added tokens",
       {},
       metaspace("first", true),
       {left, right},
       false,
       SM::EveryMarker,
       FM::PrependFirstUnlessMarked,
       Prefix::First,
       true,
       {{"[L]x", {"[L]", "x"}, "[L]x"}, {"x [L] x", {M + "x", "[L]", M + "x"}, "x[L] x"}}},
  };
  return rows;
}

// Failure messages name the row.
void PrintTo(const Scheme& row, std::ostream* os) { *os << row.name; }

class SentencePieceScheme : public ::testing::TestWithParam<Scheme> {
protected:
  const Scheme& row() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Table, SentencePieceScheme, ::testing::ValuesIn(schemes()),
                         [](const ::testing::TestParamInfo<Scheme>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "metaspace always, split" becomes metaspace_always__split.
                           // Row names must still differ after this replacement, since test names
                           // have to be unique.
                           std::string name;
                           for (const char c : std::string_view(info.param.name))
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// Checked on its own because the agreement tests cannot notice a lost shortcut: a model that fell
// back to the general path would simply be compared with itself.
TEST_P(SentencePieceScheme, SplitAndShortcutModes) {
  const SentencePieceBPE m = row().fixture().build();
  EXPECT_EQ(m.parts().split_mode, row().split);
  EXPECT_EQ(m.parts().fast_mode, row().fast);
}

TEST_P(SentencePieceScheme, Cases) {
  const Fixture f = row().fixture();
  SentencePieceBPE m = f.build();
  for (const TokenCase& c : row().cases) {
    const std::vector<TokenId> ids = encode(m, c.text);
    EXPECT_EQ(f.tokens(ids), c.tokens) << ::testing::PrintToString(c.text);
    if (row().strips_prefix) {
      EXPECT_EQ(m.decode(ids).value(), c.decoded) << ::testing::PrintToString(c.text);
    }
  }
  // The same expected tokens are required with the shortcut off, so the table pins down the
  // general path as well, and the random comparisons below rest on a reference that has been
  // checked.
  const SentencePieceBPE general = without_shortcut(m);
  for (const TokenCase& c : row().cases)
    EXPECT_EQ(f.tokens(encode(general, c.text)), c.tokens)
        << ::testing::PrintToString(c.text) << " (general path)";
}

TEST_P(SentencePieceScheme, DecodeCases) {
  if (!row().strips_prefix) GTEST_SKIP() << "decoding a leading space is left open here";
  const Fixture f = row().fixture();
  const SentencePieceBPE m = f.build();
  // What remains in front of a first "▁Hello": nothing where the row drops one leading space, and
  // one space where it keeps it.
  const std::string space = *row().strips_prefix ? "" : " ";
  const TokenId hello = f.id(M + "Hello");
  EXPECT_EQ(m.decode(std::vector<TokenId>{hello}).value(), space + "Hello");
  EXPECT_EQ(m.decode(std::vector<TokenId>{hello, f.id(M + "world")}).value(),
            space + "Hello world");
  EXPECT_EQ(m.decode(std::vector<TokenId>{f.id(M), hello}).value(),
            space + " Hello"); // one space goes
  EXPECT_EQ(m.decode(std::vector<TokenId>{f.id("x"), hello}).value(),
            "x Hello"); // not a leading one
  // An id past the vocabulary anywhere in the list refuses the whole list.
  for (const TokenId bad : {TokenId(m.vocab_size()), TokenId(0xFFFFFFFF)}) {
    // The valid id comes first, so this also checks that text already decoded is not returned. The
    // first bad value, vocab_size itself, is the smallest id out of range.
    const auto refused = m.decode(std::vector<TokenId>{hello, bad});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Value);
    EXPECT_EQ(refused.error().message(), "token id " + std::to_string(bad) +
                                             " is out of range (vocab_size is " +
                                             std::to_string(m.vocab_size()) + ")");
  }
  // A run of byte tokens that is not valid UTF-8: one U+FFFD per byte (as
  // tokenizers' ByteFallback decoder); a "▁" spelled by byte tokens stays.
  const TokenId e6 = f.id("<0xE6>"), x97 = f.id("<0x97>"), ff = f.id("<0xFF>");
  const TokenId x = f.id("x"), a5 = f.id("<0xA5>");
  // E6 97 is the start of a three-byte character whose last byte is missing, so the two bytes give
  // two U+FFFD. With A5 added, two checks below, the run is valid and decodes to one character.
  EXPECT_EQ(m.decode(std::vector<TokenId>{x, e6, x97, x}).value(), "x\uFFFD\uFFFDx");
  EXPECT_EQ(m.decode(std::vector<TokenId>{e6, ff, x97}).value(), "\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(m.decode(std::vector<TokenId>{x, e6, x97, a5}).value(), "x\xE6\x97\xA5");
  // The whole run counts: a valid character before a stray byte goes too.
  EXPECT_EQ(m.decode(std::vector<TokenId>{x, e6, x97, a5, e6, x}).value(),
            "x\uFFFD\uFFFD\uFFFD\uFFFDx");
  const TokenId e2 = f.id("<0xE2>"), x96 = f.id("<0x96>"), x81 = f.id("<0x81>");
  // Markers become spaces in the token strings, before byte tokens are turned into text. A marker
  // that only comes about from bytes E2 96 81 is therefore past that step and stays as it is.
  EXPECT_EQ(m.decode(std::vector<TokenId>{x, e2, x96, x81, x}).value(), "x" + M + "x");
}

// Documents whose segments neither start nor end with a space and whose
// characters every row's normalizer leaves alone: words of the small model
// (never "wor", a normalized added token of one row), single spaces, and
// <s> and </s> between words, at the ends and back to back.
std::vector<std::string> plain_documents(uint64_t seed, size_t count) {
  // None of these words contains a "w", so joining them without a space cannot produce "wor"
  // either. The last two have no character token and go through the byte tokens.
  static const char* const kWords[] = {
      "Hello", "x",  "xx", "xxx", "old", "led", "Hel",      "d",
      "r",     ".",  ",",  "!",   "!!",  "o.",  "\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC",
      "ell",   "ld", "H",  "e",   "l",   "o",   "\xC3\xBC", "\xE2\x82\xAC"};
  std::mt19937_64 rng(seed);
  // The distribution includes both bounds, hence n - 1, and n must be at least 1. The standard
  // does not fix its algorithm, so another standard library may produce different documents from
  // the same seed.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::vector<std::string> docs;
  for (size_t i = 0; i < count; ++i) {
    std::string doc;
    for (size_t segment = 0, segments = 1 + pick(4); segment < segments; ++segment) {
      // Segments after the first always get a separator, and the first gets one in about a quarter
      // of the documents. Since a segment may have no words, separators also end up next to each
      // other.
      if (segment > 0 || pick(4) == 0) doc += pick(2) ? "<s>" : "</s>";
      for (size_t word = 0, words = pick(6); word < words; ++word) {
        // Spaces are placed only between two words, which keeps segments from starting or ending
        // with one. In about a third of the cases the words are joined directly, which creates
        // merges across them.
        if (word > 0) doc += pick(3) ? " " : "";
        doc += kWords[pick(std::size(kWords))];
      }
    }
    if (pick(4) == 0) doc += "</s>";
    docs.push_back(doc);
  }
  return docs;
}

// decode(encode(text)) of a plain document: the text with a space before
// every segment that gets a "▁", less one leading space when the row strips it.
std::string plain_round_trip(const Scheme& row, std::string_view text) {
  std::string out;
  size_t p = 0;
  while (true) {
    const size_t a = text.find("<s>", p), b = text.find("</s>", p);
    // npos is the largest size_t, so min picks the nearer separator, or npos when neither is left.
    // In that case substr clamps the length to the rest of the text.
    const size_t at = std::min(a, b);
    const std::string_view segment = text.substr(p, at - p);
    if (!segment.empty()) {
      // An empty segment gets no marker. With Prefix::First only a segment at position 0 counts,
      // so in "<s>Hello" the word starts at p = 3 and stays without one.
      if (row.prefix == Prefix::Every || (row.prefix == Prefix::First && p == 0)) out += ' ';
      out += segment;
    }
    if (at == std::string_view::npos) break;
    const size_t length = at == a ? 3 : 4;
    out += text.substr(at, length);
    p = at + length;
  }
  // Example for Prefix::Every: "Hello<s>Hello" is built as " Hello<s> Hello" and loses the first
  // space only. "<s>Hello" gives "<s> Hello", which starts with "<" and keeps its space. The row
  // must have a value in strips_prefix; the calling test skips those without.
  if (*row.strips_prefix && !out.empty() && out[0] == ' ') out.erase(0, 1);
  return out;
}

TEST_P(SentencePieceScheme, DecodeRoundTripRandom) {
  if (!row().strips_prefix) GTEST_SKIP() << "decoding a leading space is left open here";
  const SentencePieceBPE m = row().fixture().build();
  SpEncodeContext ctx;
  for (const std::string& doc : plain_documents(25, 2000)) {
    std::vector<TokenId> ids;
    m.encode_document(ctx, doc, ids);
    ASSERT_EQ(m.decode(ids).value(), plain_round_trip(row(), doc)) << ::testing::PrintToString(doc);
  }
}

// Two models give the same ids on every document (each keeps its own cache).
void expect_same_ids(const SentencePieceBPE& a, const SentencePieceBPE& b,
                     const std::vector<std::string>& docs, const char* what) {
  // One context per model is required: the cache holds ids found by one model, and sharing it
  // would let the second model return the first one's answers and hide a difference.
  SpEncodeContext ca, cb;
  for (const std::string& d : docs) {
    std::vector<TokenId> x, y;
    a.encode_document(ca, d, x);
    b.encode_document(cb, d, y);
    ASSERT_EQ(x, y) << what << ": " << ::testing::PrintToString(d.substr(0, 300));
  }
}

SentencePieceBPE general_path(const SentencePieceBPE& model) { return without_shortcut(model); }

SentencePieceBPE whole_segments(const SentencePieceBPE& model) {
  // Merging each segment in one go involves no cuts at all, which makes it the reference for
  // whether the cuts are harmless.
  return without_shortcut(model, SplitMode::NoSplit);
}

TEST_P(SentencePieceScheme, ShortcutsAgreeWithGeneralPathRandom) {
  const SentencePieceBPE model = row().fixture().build();
  expect_same_ids(model, general_path(model), random_documents(21, 1500), "general path");
}

// Splitting into pieces gives the ids of merging whole segments, except where
// the split at every marker is the definition.
TEST_P(SentencePieceScheme, PiecesAgreeWithWholeSegmentsRandom) {
  const SentencePieceBPE model = row().fixture().build();
  // Here the two results differ by design: for "x   x" whole segments merge the three markers into
  // one token, and the split at every marker keeps them apart.
  if (model.parts().split_mode == SplitMode::EveryMarker) return;
  expect_same_ids(model, whole_segments(model), random_documents(22, 1500), "whole segments");
}

TEST_P(SentencePieceScheme, BatchRowsEqualDocumentsEncodedAlone) {
  const SentencePieceBPE m = row().fixture().build();
  std::vector<std::string> texts = random_documents(26, 150);
  texts.push_back(std::string(3000, 'x')); // longer than twice the chunk size: stays whole
  // These views point into the strings of texts, so texts must not grow or change after this line.
  // That is why the long document is appended before it.
  const std::vector<std::string_view> docs(texts.begin(), texts.end());
  std::vector<std::vector<uint32_t>> expected;
  for (const std::string_view doc : docs) {
    SpEncodeContext context;
    // emplace_back returns the new empty row, which is filled in place. Each document has a
    // context of its own, so the expected ids owe nothing to a shared cache.
    m.encode_document(context, doc, expected.emplace_back());
  }
  for (const size_t chunk : {size_t(100), size_t(0)}) {
    auto rows = encode::encode_batch(m, docs, chunk);
    ASSERT_TRUE(rows.has_value()) << rows.error().report();
    EXPECT_EQ(testing::rows_of(*rows), expected) << "chunk size " << chunk;
  }
}

// The same invariants with the Llama-2 vocabulary and merges, over corpus
// documents and random text, for every row that does not change the small
// model's vocabulary (the rows' added tokens take ids past the file's).
TEST(SentencePieceLlama, ShortcutsAndPiecesAgreeRandom) {
  const LlamaDocuments& llama = llama_documents();
  ASSERT_TRUE(llama.error.empty()) << llama.error;
  if (!llama.json) GTEST_SKIP() << "reference data folder not found: set TESSARK_DATA_DIR";
  for (const Scheme& row : schemes()) {
    if (row.joined_marker) continue;
    SCOPED_TRACE(row.name);
    // The loaded file is shared and read once, so each row edits its own copy; otherwise the
    // normalizer and added tokens of one row would carry over to the next.
    hf::TokenizerJson edited = *llama.json;
    edited.normalizer = row.norm;
    edited.pre_tokenizer = row.pre;
    edited.decoder.reset(); // the file's strips the space its normalizer prepends
    // At the ids tokenizers gives them (the file's added tokens are in its
    // vocabulary).
    uint32_t next = uint32_t(llama.json->model.vocab.size());
    for (hf::AddedToken token : row.added) {
      const auto in_vocab =
          std::find_if(llama.json->model.vocab.begin(), llama.json->model.vocab.end(),
                       [&](const auto& e) { return e.first == token.content; });
      // A content that is already a vocabulary string keeps that id and uses up no new number, as
      // with the added tokens of the small model.
      token.id = in_vocab != llama.json->model.vocab.end() ? in_vocab->second : next++;
      edited.added_tokens.push_back(token);
    }
    auto built = hf::build_sentencepiece(edited);
    ASSERT_TRUE(built) << built.error().report();
    expect_same_ids(*built, general_path(*built), llama.docs, "general path");
    // Only AfterRuns is worth comparing: NoSplit already is the reference, and EveryMarker defines
    // its own result.
    if (built->parts().split_mode == SplitMode::AfterRuns)
      expect_same_ids(*built, whole_segments(*built), llama.docs, "whole segments");
  }
}

} // namespace
} // namespace tessark::bpe
