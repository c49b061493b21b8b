// Strict base64, the rank-file reader (accepted variations and every kind of
// malformed file), the default path rule, and loading the real rank files.
#include "load_tokenizer/rank_file.hpp"
#include "test_data.hpp"
#include "util/base64.hpp"
#include "util/file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tessark::load {
namespace {

TEST(Base64, StrictDecoding) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  const Case cases[] = {
      {"", true, ""},          {"IQ==", true, "!"},
      {"IGhl", true, " he"},   {"aGVsbG8=", true, "hello"},
      {"gA==", true, "\x80"},  {"+/8=", true, "\xfb\xff"},
      {"IQ=", false, ""},      // length not a multiple of 4
      {"IQ", false, ""},       // padding required
      {"IR==", false, ""},     // unused bits not zero
      {"aGVsbG9=", false, ""}, // unused bits not zero
      {"I===", false, ""},     // too much padding
      {"====", false, ""},     //
      {"IQ==IQ==", false, ""}, // padding only at the end
      {"a-_b", false, ""},     // URL-safe alphabet is not accepted
      {"aGV sbG8", false, ""}, // no whitespace
  };
  for (const Case& c : cases) {
    auto r = base64_decode(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    // The value is read only when decoding succeeded and was meant to; a wrong success has already
    // failed the check above and has no bytes to compare.
    if (r && c.ok) {
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
  // Four symbols pass the length rule, so the error is about the symbol itself; its offset counts
  // from zero.
  EXPECT_EQ(base64_decode("ab!d").error().message(), "invalid base64 symbol 0x21 at offset 2");
}

TEST(RankFile, AcceptedVariations) {
  // The position in the list is the rank.
  const std::vector<std::string> expected = {"!", "\"", "\x80"};
  const std::string plain = "IQ== 0\nIg== 1\ngA== 2";
  // The token ends at the first space and the rest of the line is trimmed as the rank field, which
  // may include tabs, a plus sign and the ideographic space (e3 80 80). The explicit std::string
  // around the literals gives all elements one type, as the braced list of a range-for needs.
  for (const std::string& contents : {
           plain,
           plain + "\n",                                               // final newline or not
           std::string("IQ== 0\r\nIg== 1\r\ngA== 2\r\n"),              // Windows line endings
           std::string("IQ==  0 \nIg== \t+1\t\ngA== 2\xe3\x80\x80\n"), // trimmed rank fields
       }) {
    auto tokens = parse_rank_file(contents);
    ASSERT_TRUE(tokens.has_value()) << tokens.error().message();
    EXPECT_EQ(*tokens, expected);
  }
  // No lines is a valid result for the parser; the same contents fail later, in load_rank_file,
  // for want of single-byte tokens.
  EXPECT_TRUE(parse_rank_file("")->empty());
}

// Ranks are pairs, as tiktoken reads them: any order, gaps left empty.
TEST(RankFile, RanksInAnyOrderWithGaps) {
  struct Case {
    std::string contents;
    std::vector<std::string> tokens;
  };
  // The result is as long as the highest rank plus one: ranks 3 and 0 give four entries, with
  // empty strings at 1 and 2.
  const Case cases[] = {
      {"IQ== 0\nIg== 2\n", {"!", "", "\""}},
      {"IQ== 1\n", {"", "!"}},
      {"Ig== 1\nIQ== 0\n", {"!", "\""}},
      {"gA== 3\nIQ== 0\n", {"!", "", "", "\x80"}},
  };
  for (const Case& c : cases) {
    auto tokens = parse_rank_file(c.contents);
    ASSERT_TRUE(tokens.has_value()) << c.contents << ": " << tokens.error().message();
    EXPECT_EQ(*tokens, c.tokens) << c.contents;
  }
  // The largest rank allowed: twice the lines plus 1024.
  EXPECT_EQ(parse_rank_file("IQ== 1025\n")->size(), 1026u);
}

// Checks the exact text for each way a line can be wrong, with lines counted from 1. A blank line
// inside the file counts as a line without a space, and a line that starts with a space has an
// empty token.
TEST(RankFile, MalformedLinesNameTheLine) {
  struct Case {
    std::string contents;
    std::string message;
  };
  // 4294967296 does not fit 32 bits and is an invalid rank, while 4294967295 parses and is then
  // refused as too far. With two lines the bound is 2 * 2 + 1024 = 1028, and 1028 itself is
  // already out. A repeated rank names the line that first gave it, even with other lines between.
  const Case cases[] = {
      {"IQ== 0\nIg==1\n",
       "Malformed rank file: line 2 has no space between the token and its rank"},
      {"IQ== 0\n\nIg== 2\n",
       "Malformed rank file: line 2 has no space between the token and its rank"},
      {"IQ== 0\nIg== x\n", "Malformed rank file: line 2 has an invalid rank \"x\""},
      {"IQ== 0\nIg== \n", "Malformed rank file: line 2 has an invalid rank \"\""},
      {"IQ== 0\nIg== -1\n", "Malformed rank file: line 2 has an invalid rank \"-1\""},
      {"IQ== 4294967296\n", "Malformed rank file: line 1 has an invalid rank \"4294967296\""},
      {"IQ== 0\nIg== 1 2\n", "Malformed rank file: line 2 has an invalid rank \"1 2\""},
      {"IQ== 0\nIg== 0\n", "Malformed rank file: line 2 has rank 0, given on line 1 already"},
      {"IQ== 7\nIg== 1\ngA== 7\n",
       "Malformed rank file: line 3 has rank 7, given on line 1 already"},
      {"IQ== 0\nIg== 1028\n",
       "Malformed rank file: line 2 has rank 1028, far past the number of lines (2)"},
      {"IQ== 4294967295\n",
       "Malformed rank file: line 1 has rank 4294967295, far past the number of lines (1)"},
      {"IQ== 0\nIg= 1\n", "Malformed rank file: line 2 has an invalid base64 token \"Ig=\""},
      {"IQ== 0\n 1\n", "Malformed rank file: line 2 has an empty token"},
      {"IQ== 0\n  Ig== 1\n", "Malformed rank file: line 2 has an empty token"},
      {"IQ== 0\r\nIR== 1\r\n", "Malformed rank file: line 2 has an invalid base64 token \"IR==\""},
  };
  for (const Case& c : cases) {
    auto r = parse_rank_file(c.contents);
    // Fatal, because error() below may be read only from a failed result.
    ASSERT_FALSE(r.has_value()) << c.contents;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Gives each test a directory of its own on disk, made before the test body and removed after it.
// Tests put their rank files there with write() and pass the returned path to load_rank_file.
class TempDir : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time, in one process or
    // several, out of each other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("tessark_rank_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // gtest calls this after a fatal assertion in the body too, so a failed test leaves no files
  // behind.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Binary mode keeps the bytes as given, line endings included. The stream is a temporary that
  // closes at the end of its statement, so the file is complete before its path is returned.
  std::filesystem::path write(const std::string& name, const std::string& contents) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }
  std::filesystem::path dir_;
};

// Base64 lines for all 256 bytes in byte order, then extra tokens.
std::string byte_rank_file(const std::vector<std::string>& extra_base64) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (unsigned b = 0; b < 256; ++b) {
    // The first symbol holds the top six bits of the byte, the second its low two bits followed by
    // four zero bits, which strict decoding insists on. Byte 65 gives 16 and 16, "QQ==", and byte
    // 66 gives 16 and 32, "Qg==".
    out += kAlphabet[b >> 2];
    out += kAlphabet[(b & 3) << 4];
    out += "== " + std::to_string(b) + "\n";
  }
  // Extra tokens take the ranks from 256 on in the order given, so a token must come after the
  // shorter ones it is merged from.
  unsigned rank = 256;
  for (const auto& t : extra_base64) out += t + " " + std::to_string(rank++) + "\n";
  return out;
}

using RankFileLoad = TempDir;

// A read error has two layers: the outer message names the file, and its single cause carries the
// system's text, kind and code.
TEST_F(RankFileLoad, ReadErrors) {
  const auto missing = dir_ / "missing.tiktoken";
  auto r = load_rank_file(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Failed to read " + missing.string());
  ASSERT_EQ(r.error().causes().size(), 1u);
  EXPECT_EQ(r.error().causes()[0].message(), missing.string() + ": No such file or directory");
  EXPECT_EQ(r.error().causes()[0].kind(), ErrorKind::OS);
  EXPECT_EQ(r.error().causes()[0].os_code(), ENOENT);

  auto invalid = load_rank_file(write("bad.tiktoken", "IQ== 0\nIg== 1\xff\n"));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "stream did not contain valid UTF-8");
  EXPECT_EQ(invalid.error().causes()[0].message(), "invalid UTF-8 at line 2, byte offset 13");

  auto directory = load_rank_file(dir_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message(), "Failed to read " + dir_.string());
}

TEST_F(RankFileLoad, TokenizerFromSmallFiles) {
  // "he" = aGU=, "hel" = aGVs; a token with a lone 0x80 byte and one with
  // bytes that are not UTF-8 are fine as tokens.
  auto t = load_rank_file(write("small.tiktoken", byte_rank_file({"aGU=", "aGVs", "gIA="})));
  ASSERT_TRUE(t.has_value()) << t.error().report();
  // 256 single bytes and 3 longer tokens take ids 0 to 258, and the special token gets the next
  // one, 259. Each longer token stands for one merge.
  EXPECT_EQ(t->vocab_size(), 260u);
  EXPECT_EQ(t->merges_count(), 3u);
  EXPECT_EQ(t->vocab()[259].view(), "<|endoftext|>");
  EXPECT_FALSE(t->byte_remapping().has_value());
  EXPECT_EQ(t->pretokenizer_kind(), pretok::PretokenizerKind::R50k);
  // The rank tokens (not the special one) are in the shared cache before
  // anything is encoded: a piece spelling one is found, not merged.
  EXPECT_EQ(t->shared_cache().entries(), 259u);
  std::vector<bpe::TokenId> ids;
  t->encode_document("hel", ids);
  EXPECT_EQ(ids, (std::vector<bpe::TokenId>{257}));
  // An unchanged number of entries shows that the piece was answered from the cache and nothing
  // was added.
  EXPECT_EQ(t->shared_cache().entries(), 259u);
  ids.clear();
  t->encode_document("help<|endoftext|>", ids);
  // "help" is no token, so it merges to "hel" (257) and a lone "p". A byte's id equals its value
  // here because the single-byte tokens are in byte order.
  EXPECT_EQ(ids, (std::vector<bpe::TokenId>{257, 'p', 259}));

  // Single-byte tokens out of byte order need a remapping.
  std::string swapped = byte_rank_file({});
  // Both positions are taken before either edit. They stay valid because each replacement is as
  // long as what it replaces.
  const size_t a = swapped.find("QQ== 65"), b = swapped.find("Qg== 66");
  swapped.replace(a, 4, "Qg==");
  swapped.replace(b, 4, "QQ==");
  auto remapped = load_rank_file(write("swapped.tiktoken", swapped));
  ASSERT_TRUE(remapped.has_value());
  ASSERT_TRUE(remapped->byte_remapping().has_value());
  ids.clear();
  remapped->encode_document("AB", ids);
  // After the swap "A" has rank 66 and "B" has rank 65, so ids can no longer be read off the byte
  // values.
  EXPECT_EQ(ids, (std::vector<bpe::TokenId>{66, 65}));
}

// Merges are worked out from the ranks: a token of several bytes must reduce to exactly two
// symbols under the merges of lower ranks, and those two are its merge.
TEST_F(RankFileLoad, FilesThatCannotBeDerived) {
  struct Case {
    std::string contents;
    std::string message;
  };
  // "hel" without "he" stays at h, e, l, three symbols. The second "he" is already joined by the
  // merge of rank 256, leaving one. A file without all single bytes is refused at the first byte
  // it lacks, 0x00 here.
  const Case cases[] = {
      {byte_rank_file({"aGVs"}), "Token \"hel\" of rank 256 reduces to 3 symbol(s) under the "
                                 "merges of lower ranks instead of 2"},
      {byte_rank_file({"aGU=", "aGU="}), "Token \"he\" of rank 257 reduces to 1 symbol(s) under "
                                         "the merges of lower ranks instead of 2"},
      {"IQ== 0\n", "Byte remapping failed: no single-byte vocab entry for byte 0x00"},
      {"", "Byte remapping failed: no single-byte vocab entry for byte 0x00"},
  };
  for (const Case& c : cases) {
    auto r = load_rank_file(write("x.tiktoken", c.contents));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// A file that is no public encoding: the settings given replace the r50k
// split and the "<|endoftext|>" after the last rank; the vocabulary counts
// every rank and special id, gaps included.
TEST_F(RankFileLoad, SettingsAndGaps) {
  // "he" at rank 300, ranks 256 to 299 missing.
  std::string gapped = byte_rank_file({});
  gapped += "aGU= 300\n";
  const auto path = write("gapped.tiktoken", gapped);
  auto plain = load_rank_file(path);
  ASSERT_TRUE(plain.has_value()) << plain.error().report();
  // The last rank is 300, so the special token gets 301 and the size is 302, although ids 256 to
  // 299 hold no token.
  EXPECT_EQ(plain->vocab_size(), 302u);
  EXPECT_EQ(plain->vocab()[301].view(), "<|endoftext|>");
  EXPECT_TRUE(plain->vocab()[299].empty());
  EXPECT_EQ(plain->pretokenizer_kind(), pretok::PretokenizerKind::R50k);

  RankFileSettings settings;
  settings.split = pretok::Split{pretok::PretokenizerKind::Cl100k, nullptr};
  // One id lies in the gap and the other past the last rank; both are free. The size then follows
  // the highest id, 400, and becomes 401.
  settings.special_tokens = SpecialTokenList{{"<|a|>", 280}, {"<|b|>", 400}};
  auto set = load_rank_file(path, settings);
  ASSERT_TRUE(set.has_value()) << set.error().report();
  EXPECT_EQ(set->vocab_size(), 401u);
  EXPECT_EQ(set->pretokenizer_kind(), pretok::PretokenizerKind::Cl100k);
  EXPECT_EQ(set->added_tokens().size(), 2u);
  std::vector<bpe::TokenId> ids;
  set->encode_document("he<|b|>x<|a|><|endoftext|>", ids);
  // "<|endoftext|>" is not in the given list, so it is plain text here, and as "he" is the only
  // merge it comes out byte by byte.
  const std::vector<bpe::TokenId> want = {300, 400, 'x', 280, '<', '|', 'e', 'n', 'd',
                                          'o', 'f', 't', 'e', 'x', 't', '|', '>'};
  EXPECT_EQ(ids, want);

  struct Bad {
    SpecialTokenList specials;
    std::string message;
  };
  // Rank 104 is the byte "h" and 300 is "he", so those ids are taken; two special tokens may not
  // share an id either.
  const Bad bad[] = {
      {{{"", 400}}, "a special token cannot be empty"},
      {{{"<|a|>", 104}}, "special token \"<|a|>\" has id 104, a rank of the file"},
      {{{"<|a|>", 300}}, "special token \"<|a|>\" has id 300, a rank of the file"},
      {{{"<|a|>", 400}, {"<|b|>", 400}}, "special token \"<|b|>\" has id 400, as \"<|a|>\" has"},
      {{{"<|a|>", 0xFFFFFFFFu}}, "special token \"<|a|>\" has id 4294967295, which names no token"},
  };
  for (const Bad& b : bad) {
    // Only the special tokens change from round to round; the Cl100k split set above stays in
    // force.
    settings.special_tokens = b.specials;
    auto r = load_rank_file(path, settings);
    ASSERT_FALSE(r.has_value()) << b.message;
    EXPECT_EQ(r.error().message(), b.message);
    EXPECT_EQ(r.error().kind(), ErrorKind::Value);
  }
  // No special tokens at all.
  settings.special_tokens = SpecialTokenList{};
  auto none = load_rank_file(path, settings);
  ASSERT_TRUE(none.has_value());
  // An empty list is not the same as no list: without settings the file got "<|endoftext|>" and
  // 302 ids, here it ends at rank 300.
  EXPECT_EQ(none->vocab_size(), 301u);
  EXPECT_TRUE(none->added_tokens().empty());
}

// The order is USERPROFILE, then HOME, then the password database. The test changes the
// environment of the whole process, so it saves both variables first and puts them back at the
// end.
TEST(DefaultPath, HomeDirectoryRule) {
  const char* saved_profile = std::getenv("USERPROFILE");
  const char* saved_home = std::getenv("HOME");
  // Copied at once, because the pointers from getenv may no longer hold the old text after setenv.
  const std::string profile = saved_profile ? saved_profile : "";
  const std::string home = saved_home ? saved_home : "";

  ::setenv("USERPROFILE", "/profile", 1);
  ::setenv("HOME", "/home/x", 1);
  EXPECT_EQ(default_tokenizer_path()->string(), "/profile/data/tokenizers/r50k_base.tiktoken");
  ::setenv("USERPROFILE", "", 1); // empty counts as unset
  EXPECT_EQ(home_directory()->string(), "/home/x");
  ::unsetenv("USERPROFILE");
  ::unsetenv("HOME");
  auto fallback = home_directory(); // the password database
  // An account may have no entry in the password database, so no result is accepted, but an empty
  // path is not.
  if (fallback) {
    EXPECT_FALSE(fallback->empty());
  }

  // Both variables are unset at this point, so one that was unset before needs no action. The old
  // pointers are only tested for null; the text comes from the copies.
  if (saved_profile) ::setenv("USERPROFILE", profile.c_str(), 1);
  if (saved_home) ::setenv("HOME", home.c_str(), 1);
}

// The shipped files are the public encodings of their names: their split and
// special tokens come with them.
TEST(RankFileReal, ShippedRankFiles) {
  const auto dir = testing::data_dir();
  if (!dir) GTEST_SKIP() << "reference data folder not found";
  struct Expect {
    const char* name;
    size_t ranks;
    pretok::PretokenizerKind kind;
    size_t vocab_size;
    size_t specials;
  };
  // For cl100k_base the vocabulary size exceeds ranks plus special tokens (100256 + 5) because the
  // special ids leave gaps and the size follows the highest id.
  for (const Expect e : {
           Expect{"r50k_base", 50256, pretok::PretokenizerKind::R50k, 50257, 1},
           Expect{"cl100k_base", 100256, pretok::PretokenizerKind::Cl100k, 100277, 5},
       }) {
    const auto path = *dir / "tokenizers" / (std::string(e.name) + ".tiktoken");
    auto t = load_rank_file(path);
    ASSERT_TRUE(t.has_value()) << t.error().report();
    // The encoding is recognised from the file's contents, which is why the file is read again
    // here; its name is only compared afterwards.
    const PublicEncoding* known = public_encoding_of(*file::read_file(path.string()));
    ASSERT_NE(known, nullptr) << e.name;
    EXPECT_EQ(known->name, e.name);
    EXPECT_EQ(t->pretokenizer_kind(), e.kind) << e.name;
    EXPECT_EQ(t->vocab_size(), e.vocab_size);
    // The 256 single-byte tokens need no merge; every other rank stands for one.
    EXPECT_EQ(t->merges_count(), e.ranks - 256);
    EXPECT_TRUE(t->byte_remapping().has_value());
    ASSERT_EQ(t->added_tokens().size(), e.specials);
    for (const auto& [content, id] : known->special_tokens)
      EXPECT_EQ(t->vocab()[id].view(), content) << e.name;
    // Every token's bytes merge to that token alone, so the cache a fresh
    // tokenizer starts with holds what merging would give.
    bpe::MergeWorkspace workspace;
    const auto& remap = *t->byte_remapping();
    for (size_t id = 0; id < e.ranks; ++id) {
      std::vector<bpe::TokenId> merged;
      // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed. The
      // table turns each byte into its single-byte token's id, the form bpe_merge starts from.
      for (const char c : t->vocab()[id].view()) merged.push_back(remap[uint8_t(c)]);
      bpe::bpe_merge(t->merges(), merged, workspace);
      ASSERT_EQ(merged, std::vector<bpe::TokenId>{bpe::TokenId(id)}) << e.name << " " << id;
    }
    // The text round-trips through the corpus (encode, then decode).
    for (const auto& file : testing::corpus_files()) {
      const auto docs = testing::read_jsonl_texts(file);
      // Takes every 25th document of each file, starting with the first.
      for (size_t i = 0; i < docs.size(); i += 25) {
        std::vector<bpe::TokenId> ids;
        t->encode_document(docs[i], ids);
        ASSERT_EQ(*t->decode(ids), docs[i]);
      }
    }
  }
}

} // namespace
} // namespace tessark::load
