// The r50k scanner: expected pieces for the cases that matter, and every form
// (scalar matcher only, portable block step, AVX2, AVX-512) giving identical
// pieces on the shared corpus, random documents, every alignment and
// arbitrary bytes.
#include "pretokenize/fast/r50k.hpp"
#include "random_text.hpp"
#include "test_data.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tessark::pretok {
namespace {

// A form is one way of running the scanner. A null step selects the scalar matcher alone, and the
// name is used only in failure messages.
struct Form {
  const char* name;
  BlockStep step;
};

// The scalar and portable forms are listed on any machine, the vector ones only where
// isa_supported agrees. On a CPU without AVX-512 the suite therefore passes without having run
// that form.
std::vector<Form> forms() {
  std::vector<Form> out = {{"scalar", nullptr}, {"portable", r50k_block_step_portable}};
  if (isa_supported(Isa::Avx2)) out.push_back({"avx2", r50k_block_step_avx2});
  if (isa_supported(Isa::Avx512)) out.push_back({"avx512", r50k_block_step_avx512});
  return out;
}

// Drains one iterator and checks the tiling on the way: a piece starts where the one before it
// ended, is not empty, and the last one ends at the end of the text. EXPECT is used because ASSERT
// cannot appear in a function that returns a value.
std::vector<std::string> pieces(std::string_view text, BlockStep step) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  R50kPieces it(s, text.size(), 0, step);
  std::vector<std::string> out;
  ByteSpan piece;
  size_t expected_start = 0;
  while (it.next(piece)) {
    EXPECT_EQ(piece.start, expected_start);
    EXPECT_GT(piece.end, piece.start);
    // Pieces are kept as copied bytes, not offsets, so results taken from different buffers can be
    // compared.
    out.emplace_back(text.substr(piece.start, piece.end - piece.start));
    expected_start = piece.end;
  }
  EXPECT_EQ(expected_start, text.size());
  return out;
}

// Pieces of `text` from every form must agree; returns the scalar pieces.
std::vector<std::string> agreed_pieces(std::string_view text) {
  const std::vector<std::string> reference = pieces(text, nullptr);
  for (const Form& form : forms()) {
    // The null step already produced the reference, so running it again would compare it with
    // itself.
    if (!form.step) continue;
    const std::vector<std::string> got = pieces(text, form.step);
    if (got != reference) {
      // A non-fatal failure lets the function still return the reference. The break limits the
      // report to the first form that differs.
      ADD_FAILURE() << form.name << " differs from the scalar matcher on "
                    << ::testing::PrintToString(std::string(text));
      break;
    }
  }
  return reference;
}

struct Case {
  std::string text;
  std::vector<std::string> expected;
};

TEST(R50k, PatternCases) {
  const Case cases[] = {
      {"Hello world", {"Hello", " world"}},
      {"Hello  world", {"Hello", " ", " world"}},
      {"Hello \tworld", {"Hello", " ", "\t", "world"}},
      {"a\n\nb", {"a", "\n", "\n", "b"}},
      {"a\n\n", {"a", "\n\n"}},
      {"   ", {"   "}},
      {"don't", {"don", "'t"}},
      {"DON'T", {"DON", "'", "T"}},
      {"we'll", {"we", "'ll"}},
      {"x'l", {"x", "'", "l"}},
      {"!'s", {"!'", "s"}},
      {" 's", {" '", "s"}},
      {"'", {"'"}},
      {" 123abc", {" 123", "abc"}},
      {"1\uFF132", {"1\uFF132"}},
      {"a\u3000b", {"a", "\u3000", "b"}},
      {"\u3000\u3000b", {"\u3000", "\u3000", "b"}},
      {"e\u0301", {"e", "\u0301"}},
      {"", {}},
      {" ", {" "}},
      {"it'sa", {"it", "'s", "a"}},
      {"x're've'd'm", {"x", "'re", "'ve", "'d", "'m"}},
      {"a \u3000b", {"a", " ", "\u3000", "b"}},
      {"a\u3000 b", {"a", "\u3000", " b"}},
      {"\r\n\r\nx", {"\r\n\r", "\n", "x"}},
      {"x  ", {"x", "  "}},
      {"?!?", {"?!?"}},
      {" ?!x", {" ?!", "x"}},
  };
  for (const Case& c : cases) {
    // The expected pieces are compared with the scalar result alone; the other forms are held to
    // them through the agreement check.
    EXPECT_EQ(agreed_pieces(c.text), c.expected) << ::testing::PrintToString(c.text);
    // The same text far into a longer document exercises the block steps.
    const std::string padded = std::string(100, 'q') + "." + c.text + "." + std::string(100, 'q');
    // Here only agreement is checked, because the dots change the split: "?!?" on its own is one
    // piece, but between dots it joins them in a longer punctuation run.
    std::vector<std::string> got = agreed_pieces(padded);
    ASSERT_GE(got.size(), 2u);
  }
}

TEST(R50k, BlockBoundaryCases) {
  // Contractions in the last bytes of a block, whitespace runs and multi-byte
  // whitespace across a block boundary, and digit runs across it.
  for (size_t shift = 0; shift < 70; ++shift) {
    // The tail starts at byte shift + 1, so 70 shifts move it through positions 1 to 70, past a
    // 64-byte boundary.
    const std::string lead(shift, 'a');
    for (const char* tail : {"'ll", "'s", "'re", "'x", " \u3000 x", "    \t\n x", "\u3000\u3000y",
                             "123456789", "'S", "\r\n\r\n\r\nz", "  'll", "x\u00a0\u00a0 z"}) {
      // The two copies of the tail differ in context. After the space "'s" is split as " '" and
      // "s", while after the run of b it follows a letter and can be a contraction.
      std::string text = lead + " " + tail + std::string(150, 'b') + tail + " end of it";
      agreed_pieces(text);
    }
  }
}

TEST(R50k, RandomDocumentsAllForms) {
  testing::RandomText random(0x5eed);
  // The fixed seed makes a failure repeatable. Sizes run from 0 to 599, so empty documents occur
  // too.
  for (int k = 0; k < 20000; ++k) agreed_pieces(random.document(random.pick(600)));
}

TEST(R50k, EveryAlignment) {
  testing::RandomText random(7);
  for (int k = 0; k < 200; ++k) {
    const std::string doc = random.document(300 + random.pick(300));
    const std::vector<std::string> reference = pieces(doc, nullptr);
    // The 64 spare bytes leave room for the document at the largest offset, 63.
    std::vector<char> buffer(doc.size() + 64);
    // Wherever the allocation starts, 64 consecutive offsets cover each alignment modulo 64.
    for (size_t offset = 0; offset < 64; ++offset) {
      std::memcpy(buffer.data() + offset, doc.data(), doc.size());
      const std::string_view shifted(buffer.data() + offset, doc.size());
      for (const Form& form : forms())
        ASSERT_EQ(pieces(shifted, form.step), reference) << form.name;
    }
  }
}

TEST(R50k, ArbitraryBytesNeverBreakTiling) {
  testing::RandomText random(99);
  for (int k = 0; k < 5000; ++k) agreed_pieces(random.bytes(random.pick(400)));
  // Truncated sequences at the very end of the text.
  for (const char* tail : {"\xE3", "\xE3\x80", "\xF0\x9F\x98", "\xC3", "\x80", "\xFF"}) {
    // 90 letters and a space put the broken sequence at byte 91, away from the start, with nothing
    // after it to complete it.
    agreed_pieces(std::string(90, 'a') + " " + tail);
    agreed_pieces(std::string(90, ' ') + tail);
  }
}

TEST(R50k, SingleStepMatchesBulk) {
  testing::RandomText random(3);
  for (int k = 0; k < 500; ++k) {
    const std::string doc = random.document(random.pick(400));
    const auto* s = reinterpret_cast<const uint8_t*>(doc.data());
    std::vector<std::string> stepped;
    // The loop advances only through the returned end, so it terminates only if each step returns
    // a position beyond p.
    for (size_t p = 0; p < doc.size();) {
      const size_t e = r50k_single_step(s, doc.size(), p);
      stepped.emplace_back(doc.substr(p, e - p));
      p = e;
    }
    ASSERT_EQ(stepped, pieces(doc, nullptr));
  }
}

TEST(R50k, SharedCorpusAllForms) {
  const auto files = testing::corpus_files();
  if (files.empty()) GTEST_SKIP() << "shared data folder not found (set TESSARK_DATA_DIR)";
  for (const auto& file : files) {
    for (const std::string& doc : testing::read_jsonl_texts(file)) agreed_pieces(doc);
  }
}

TEST(BlockMasks, VectorFormsMatchPortable) {
  testing::RandomText random(11);
  for (int k = 0; k < 2000; ++k) {
    // The generator may overshoot but never returns fewer than 64 bytes, so the whole block is
    // random. The zeros keep the 64 bytes after it inside the string.
    const std::string bytes = random.bytes(64) + std::string(64, '\0');
    const auto* block = reinterpret_cast<const uint8_t*>(bytes.data());
    const BlockMasks want = block_masks_portable(block);
    // Comparing raw memory covers all masks at once, but it relies on BlockMasks having no padding
    // bytes, whose values would be unspecified.
    auto same = [&](const BlockMasks& got) { return std::memcmp(&got, &want, sizeof want) == 0; };
    if (isa_supported(Isa::Avx2)) {
      ASSERT_TRUE(same(block_masks_avx2(block)));
    }
    if (isa_supported(Isa::Avx512)) {
      ASSERT_TRUE(same(block_masks_avx512(block)));
    }
  }
}

} // namespace
} // namespace tessark::pretok
