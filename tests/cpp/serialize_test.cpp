// Saved models: a model saved and loaded again encodes every text to the same
// ids and saves to the same bytes (so every part came back), for small models
// holding every part and for every tokenizer file of the reference data; the
// header's refusals; and damaged saves (every truncation, random byte changes
// of the payload) fail with an error, never a crash.
#include "bpe/serialize.hpp"
#include "charsmap_builder.hpp"
#include "load_tokenizer/hf_byte_level.hpp"
#include "load_tokenizer/hf_reader.hpp"
#include "load_tokenizer/hf_sentencepiece.hpp"
#include "load_tokenizer/rank_file.hpp"
#include "random_text.hpp"
#include "test_data.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace tessark::bpe {
namespace {

const std::string M = "\xE2\x96\x81"; // ▁

std::vector<TokenId> encode(Tokenizer& t, std::string_view text) {
  std::vector<TokenId> ids;
  t.encode_document(text, ids);
  return ids;
}
std::vector<TokenId> encode(const SentencePieceBPE& m, std::string_view text) {
  SpEncodeContext context;
  std::vector<TokenId> ids;
  m.encode_document(context, text, ids);
  return ids;
}

// A byte-level model with every optional part: a byte remapping (the GPT-2
// alphabet), NFC, added tokens (one overlapping a vocabulary entry),
// ignore_merges, and a vocabulary entry only reachable whole. With
// `version_two`, also what format version 2 added: merges out of id order,
// add_prefix_space, and added tokens that strip or match normalized text.
Tokenizer small_byte_level(bool version_two = false) {
  std::string vocab;
  std::string alphabet[256];
  // The byte-level alphabet: printable bytes stand for themselves, the others
  // for U+0100 onwards, in byte order. The vocabulary lists the printable
  // ones first (as GPT-2's does), so ids are not byte values.
  std::vector<int> order, others;
  int next = 256;
  for (int b = 0; b < 256; ++b) {
    const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
    (printable ? order : others).push_back(b);
    testing::append_utf8(alphabet[b], printable ? uint32_t(b) : uint32_t(next++));
  }
  order.insert(order.end(), others.begin(), others.end());
  int id = 0;
  auto entry = [&](const std::string& s) {
    std::string escaped;
    for (const char c : s)
      escaped += c == '"' ? std::string("\\\"") : c == '\\' ? "\\\\" : std::string(1, c);
    vocab += (vocab.empty() ? "\"" : ",\"") + escaped + "\":" + std::to_string(id++);
  };
  for (const int b : order) entry(alphabet[b]);
  const std::string space = alphabet[' '];
  for (const std::string& s : {std::string("he"), std::string("ll"), std::string("hell"),
                               std::string("hello"), space + "w", std::string("or"), space + "wor",
                               std::string("ld"), space + "world", std::string("zzz")})
    entry(s);
  const std::string json =
      R"({"normalizer":{"type":"NFC"},
          "pre_tokenizer":{"type":"ByteLevel","add_prefix_space":)" +
      std::string(version_two ? "true" : "false") + R"(,"use_regex":true},
          "added_tokens":[{"id":266,"content":"<|end|>","special":true,"lstrip":false,
                           "rstrip":false,"normalized":false,"single_word":false},
                          {"id":259,"content":"hello","special":false,"lstrip":false,
                           "rstrip":false,"normalized":false,"single_word":false},
                          {"id":267,"content":"<l>","special":false,"rstrip":false,
                           "normalized":false,"single_word":false,"lstrip":)" +
      (version_two ? "true" : "false") + R"(},
                          {"id":268,"content":"<n>","special":false,"lstrip":false,
                           "single_word":false,"rstrip":)" +
      (version_two ? "true" : "false") + R"(,"normalized":)" + (version_two ? "true" : "false") +
      R"(}],
          "model":{"type":"BPE","ignore_merges":true,"vocab":{)" +
      vocab + R"(},"merges":[)" + (version_two ? R"("l l","h e")" : R"("h e","l l")") +
      R"(,"he ll","hell o",")" + space + R"( w","o r",")" + space + R"(w or","l d",")" + space +
      R"(wor ld"]}})";
  auto parsed = hf::parse_tokenizer_json(json);
  EXPECT_TRUE(parsed) << parsed.error().message();
  auto built = hf::build_byte_level_tokenizer(*parsed);
  EXPECT_TRUE(built) << built.error().message();
  return std::move(*built);
}

// A SentencePiece model with every normalizer step, Metaspace, and added
// tokens on raw and on normalized text.
SentencePieceBPE small_sentencepiece() {
  std::string vocab = R"("<unk>":0,"<s>":1,"</s>":2)";
  int id = 3;
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    vocab += ",\"" + std::string(name) + "\":" + std::to_string(id++);
  }
  for (const std::string& s : {M, std::string("h"), std::string("i"), std::string("hi"), M + "hi",
                               std::string("."), M + "."})
    vocab += ",\"" + s + "\":" + std::to_string(id++);
  const std::string json =
      R"({"normalizer":{"type":"Sequence","normalizers":[
            {"type":"Strip","strip_left":true,"strip_right":false},
            {"type":"Replace","pattern":{"Regex":" {2,}"},"content":" "},
            {"type":"Prepend","prepend":")" +
      M + R"("},
            {"type":"Replace","pattern":{"String":" "},"content":")" +
      M + R"("}]},
          "pre_tokenizer":{"type":"Metaspace","replacement":")" +
      M + R"(","prepend_scheme":"first","split":false},
          "added_tokens":[{"id":1,"content":"<s>","special":true,"lstrip":false,
                           "rstrip":false,"normalized":false,"single_word":false},
                          {"id":266,"content":"<mask>","normalized":true,"lstrip":true,
                           "rstrip":false,"special":false,"single_word":false}],
          "model":{"type":"BPE","byte_fallback":true,"vocab":{)" +
      vocab + R"(},"merges":["h i",")" + M + R"( hi",")" + M + R"( ."]}})";
  auto parsed = hf::parse_tokenizer_json(json);
  EXPECT_TRUE(parsed) << parsed.error().message();
  auto built = hf::build_sentencepiece(*parsed);
  EXPECT_TRUE(built) << built.error().message();
  // And a precompiled character map (folding "É" to "é").
  SentencePieceParts parts = built->parts();
  auto map = PrecompiledCharsmap::parse(testing::build_charsmap({{"\xC3\x89", "\xC3\xA9"}}));
  EXPECT_TRUE(map);
  parts.normalizer_steps.insert(
      parts.normalizer_steps.begin(),
      step::Precompiled{std::make_shared<const PrecompiledCharsmap>(*map)});
  return SentencePieceBPE(std::move(parts));
}

const std::vector<std::string>& sample_texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out = {"",
                                    "hello world",
                                    " hello  world\xF0\x9F\x98\x80 zzz",
                                    "<|end|>hello<|end|> worlds",
                                    "hell \t<l>  hello<n>\xC2\xA0 worl<n>",
                                    "Cafe\xCC\x81 \xC3\x89t\xC3\xA9",
                                    "  hi  hi. <mask> <s>hi",
                                    std::string("bytes \xFF\xFE", 8)};
    testing::RandomText random(11);
    for (int i = 0; i < 40; ++i) out.push_back(random.document(200));
    return out;
  }();
  return texts;
}

Result<Tokenizer> load_saved(const Tokenizer&, std::string_view saved) {
  return load_byte_level_model(saved);
}
Result<SentencePieceBPE> load_saved(const SentencePieceBPE&, std::string_view saved) {
  return load_sentencepiece_model(saved);
}

// Saves `original`, loads it back, and checks the loaded model against it:
// the same save (so every saved part came back), vocabulary, merges and added
// tokens, and the same ids for every text. The loaded model, or nullopt.
template <class Model>
std::optional<Model> expect_round_trip(Model& original, const std::vector<std::string>& texts) {
  const std::string saved = save_model(original);
  auto loaded = load_saved(original, saved);
  EXPECT_TRUE(loaded) << loaded.error().message();
  if (!loaded) return std::nullopt;
  EXPECT_EQ(save_model(*loaded), saved);
  EXPECT_EQ(loaded->vocab_entries(), original.vocab_entries());
  EXPECT_EQ(loaded->merge_list(), original.merge_list());
  EXPECT_EQ(loaded->special_tokens(), original.special_tokens());
  for (const std::string& text : texts)
    EXPECT_EQ(encode(*loaded, text), encode(original, text)) << text;
  return std::move(*loaded);
}

TEST(SavedModel, ByteLevelComesBackWhole) {
  Tokenizer original = small_byte_level();
  ASSERT_TRUE(original.byte_remapping() && original.normalize_nfc() &&
              original.whole_pretoken_ids() && !original.added_tokens().empty());
  std::optional<Tokenizer> loaded = expect_round_trip(original, sample_texts());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->token_ids(), original.token_ids());
  EXPECT_EQ(*loaded->whole_pretoken_ids(), *original.whole_pretoken_ids());
}

// Saved as format version 2 only when the model needs it: a model version 1
// holds is saved as before, so its pickle (and the shard manifests that name
// its hash) stays the same.
TEST(SavedModel, ByteLevelVersionTwoOnlyWhenNeeded) {
  Tokenizer plain = small_byte_level();
  EXPECT_EQ(save_model(plain)[4], 1);
  Tokenizer flagged = small_byte_level(true);
  ASSERT_TRUE(flagged.merges().ranked() && flagged.add_prefix_space());
  EXPECT_EQ(save_model(flagged)[4], 2);
  std::optional<Tokenizer> loaded = expect_round_trip(flagged, sample_texts());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->merges().ranked() && loaded->add_prefix_space());
  std::vector<std::tuple<bool, bool, bool, bool>> flags;
  for (const AddedToken& a : loaded->added_tokens())
    flags.emplace_back(a.special, a.lstrip, a.rstrip, a.normalized);
  std::vector<std::tuple<bool, bool, bool, bool>> expected;
  for (const AddedToken& a : flagged.added_tokens())
    expected.emplace_back(a.special, a.lstrip, a.rstrip, a.normalized);
  EXPECT_EQ(flags, expected);
  // "ll" before "he": the order, not the ids, is the priority.
  EXPECT_NE(encode(*loaded, "hel"), encode(plain, "hel"));
}

// A model saved by a release that wrote only version 1 (a fuzz seed) loads,
// and saves again byte for byte.
TEST(SavedModel, VersionOneSavesLoadAndSaveTheSame) {
  std::ifstream in(std::filesystem::path(TESSARK_SOURCE_DIR) / "fuzz/seeds/saved_model/byte_level",
                   std::ios::binary);
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(saved.empty());
  ASSERT_EQ(saved[4], 1);
  auto loaded = load_byte_level_model(saved);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(save_model(*loaded), saved);
}

TEST(SavedModel, SentencePieceComesBackWhole) {
  SentencePieceBPE original = small_sentencepiece();
  std::optional<SentencePieceBPE> loaded = expect_round_trip(original, sample_texts());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(encode(*loaded, "\xC3\x89hi"), encode(original, "\xC3\xA9hi"));
}

TEST(SavedModel, PrecompiledCharsmapBlobParsesToTheSameMap) {
  const std::string blob = testing::build_charsmap({{"a", "b"}, {"\xC3\x89", "e"}, {"ab", ""}});
  auto map = PrecompiledCharsmap::parse(blob);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->blob(), blob);
}

// Every tokenizer file of the reference data: same ids on corpus documents,
// and a save no larger than the file.
TEST(SavedModel, ReferenceTokenizersComeBackWhole) {
  const auto dir = testing::data_dir();
  if (!dir) GTEST_SKIP() << "reference data folder not found";
  std::vector<std::string> docs;
  for (const auto& file : testing::corpus_files()) {
    const auto texts = testing::read_jsonl_texts(file);
    docs.insert(docs.end(), texts.begin(), texts.begin() + std::min<size_t>(texts.size(), 60));
  }
  for (const auto& entry : std::filesystem::directory_iterator(*dir / "tokenizers")) {
    const std::string path = entry.path().string();
    const size_t file_size = std::filesystem::file_size(entry.path());
    SCOPED_TRACE(path);
    auto check = [&](auto& original) {
      EXPECT_LT(save_model(original).size(), file_size);
      expect_round_trip(original, docs);
    };
    if (path.ends_with(".tiktoken")) {
      auto original = load::load_rank_file(path);
      ASSERT_TRUE(original);
      check(*original);
      continue;
    }
    auto json = hf::read_tokenizer_json(path);
    ASSERT_TRUE(json);
    if (json->model.byte_fallback) {
      auto original = hf::build_sentencepiece(*json);
      ASSERT_TRUE(original);
      check(*original);
    } else {
      auto original = hf::build_byte_level_tokenizer(*json);
      ASSERT_TRUE(original);
      check(*original);
    }
  }
}

std::string load_error(std::string_view saved) {
  auto loaded = load_byte_level_model(saved);
  if (loaded) return "(loaded)";
  EXPECT_EQ(loaded.error().kind(), ErrorKind::Value);
  return loaded.error().message();
}

TEST(SavedModel, HeaderRefusals) {
  const std::string saved = save_model(small_byte_level());
  std::string newer = saved;
  newer[4] = char(kModelFormatVersion + 1); // little-endian
  std::string engine = saved;
  engine[8] = 2;
  std::string compression = saved;
  compression[9] = 7;
  const std::pair<std::string, std::string> cases[] = {
      {"", "not a saved tokenizer model"},
      {"TSKM", "not a saved tokenizer model"},
      {"PK\x03\x04" + saved.substr(4), "not a saved tokenizer model"},
      {newer, "the saved model has format version " + std::to_string(kModelFormatVersion + 1) +
                  ", and this build of tessark_rs reads format version " +
                  std::to_string(kModelFormatVersion) + " (it was saved by a newer release)"},
      {engine, "the saved model is for the SentencePiece engine, not the byte-level one"},
      {compression, "corrupt saved model: unknown compression 7"},
  };
  for (const auto& [input, message] : cases) EXPECT_EQ(load_error(input), message) << message;
  auto sp = load_sentencepiece_model(saved);
  ASSERT_FALSE(sp);
  EXPECT_EQ(sp.error().message(),
            "the saved model is for the byte-level engine, not the SentencePiece one");
}

// The saved model with its payload stored uncompressed, so that damage reaches
// the payload reader instead of failing zlib's checksum.
std::string stored_copy(const std::string& saved) {
  uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size |= uint64_t(uint8_t(saved[10 + i])) << (8 * i);
  std::string payload(size, '\0');
  uLongf got = uLongf(size);
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(payload.data()), &got,
                       reinterpret_cast<const Bytef*>(saved.data() + 18), uLong(saved.size() - 18)),
            Z_OK);
  std::string out = saved.substr(0, 18);
  out[9] = 0;
  return out + payload;
}

void set_payload_size(std::string& stored) {
  const uint64_t size = stored.size() - 18;
  for (int i = 0; i < 8; ++i) stored[10 + size_t(i)] = char(size >> (8 * i) & 0xFF);
}

TEST(SavedModel, DamagedSavesFailWithoutCrashing) {
  struct Engine {
    std::string saved;
    bool (*loads)(std::string_view);
  };
  const Engine engines[] = {
      {save_model(small_byte_level()),
       [](std::string_view s) { return load_byte_level_model(s).has_value(); }},
      {save_model(small_sentencepiece()),
       [](std::string_view s) { return load_sentencepiece_model(s).has_value(); }},
  };
  for (const Engine& engine : engines) {
    const std::string stored = stored_copy(engine.saved);
    ASSERT_TRUE(engine.loads(stored));
    // Every truncation of the compressed save, and of the stored one with a
    // header that agrees with it.
    for (size_t n = 0; n < engine.saved.size(); ++n)
      EXPECT_FALSE(engine.loads(std::string_view(engine.saved).substr(0, n))) << n;
    for (size_t n = 18; n < stored.size(); n += 7) {
      std::string cut = stored.substr(0, n);
      set_payload_size(cut);
      EXPECT_FALSE(engine.loads(cut)) << n;
    }
    // Random changes of the stored payload: an error or some model, never a
    // crash (the sanitizer build checks the reads).
    std::mt19937_64 rng(5);
    for (int round = 0; round < 400; ++round) {
      std::string damaged = stored;
      for (int k = 0; k < 1 + round % 4; ++k)
        damaged[18 + rng() % (damaged.size() - 18)] = char(rng());
      engine.loads(damaged);
    }
  }
}

} // namespace
} // namespace tessark::bpe
