// Every pretokenizer scanner, one parametrized suite over the kinds. Each row
// of the kind table names a kind and the forms it scans with (the scalar
// matcher always; block steps over portable masks, AVX2 and AVX-512 for the
// kinds that have them); the expected pieces are one table of texts, each with
// the kinds it holds for. Every form of a kind must give the scalar pieces:
// on those texts, at every block alignment and boundary, on long runs, random
// documents, arbitrary bytes and the shared corpus. A new kind is a new row
// here plus its rows in the pattern table.
//
// The expected pieces are those of the `regex` package running each kind's
// split pattern; the Python suite checks the scanners against it directly.
#include "piece_spans.hpp"
#include "pretokenize/pieces.hpp"
#include "random_text.hpp"
#include "test_data.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tessark::pretok {
namespace {

using K = PretokenizerKind;

struct ScannerRow {
  K kind;
  // The block step forms beyond the scalar matcher (those this processor
  // lacks are left out at run time).
  std::vector<ScanForm> block_forms;
};

const std::vector<ScanForm> kVectorAndPortable = {ScanForm::Portable, ScanForm::Avx2,
                                                  ScanForm::Avx512};

const ScannerRow kScanners[] = {
    {K::R50k, kVectorAndPortable},
    {K::Cl100k, kVectorAndPortable},
    {K::Olmo3, kVectorAndPortable},
    {K::Qwen2, kVectorAndPortable},
    {K::Qwen3_5, kVectorAndPortable},
    {K::DeepseekV3, {}}, // scalar only
    {K::Cl100kDigitRuns, kVectorAndPortable},
    {K::O200k, kVectorAndPortable},
};

// Failure messages name the kind.
void PrintTo(const ScannerRow& row, std::ostream* os) { *os << kind_name(row.kind); }

std::vector<ScannerRow> with_block_steps() {
  std::vector<ScannerRow> out;
  for (const ScannerRow& row : kScanners)
    if (!row.block_forms.empty()) out.push_back(row);
  return out;
}

std::string row_name(const ::testing::TestParamInfo<ScannerRow>& info) {
  return kind_name(info.param.kind);
}

// TESSARK_STRESS=1 (make stress) runs many more random documents.
int rounds(int normal, int stress) { return std::getenv("TESSARK_STRESS") ? stress : normal; }

// A copy of a text that ends where its allocation ends (a sanitizer build
// then catches any read past it) and keeps its address modulo 64.
class ExactCopy {
public:
  explicit ExactCopy(std::string_view text)
      : shift_(reinterpret_cast<uintptr_t>(text.data()) % 64),
        base_(static_cast<uint8_t*>(::operator new[](shift_ + text.size(), kAlign))) {
    std::memcpy(base_ + shift_, text.data(), text.size());
  }
  ~ExactCopy() { ::operator delete[](base_, kAlign); }
  ExactCopy(const ExactCopy&) = delete;
  ExactCopy& operator=(const ExactCopy&) = delete;
  const uint8_t* data() const { return base_ + shift_; }

private:
  static constexpr std::align_val_t kAlign{64};
  size_t shift_;
  uint8_t* base_;
};

// The pieces of `text` in one form; they must tile the text. The iterator and
// the callback loop take the pieces a block decides in different ways: both
// must give the same.
std::vector<std::string> pieces(K kind, std::string_view text, ScanForm form) {
  const ExactCopy copy(text);
  PieceIterator it(kind, copy.data(), text.size(), form);
  std::vector<std::string> out;
  std::vector<ByteSpan> iterated;
  ByteSpan piece;
  size_t expected_start = 0;
  while (it.next(piece)) {
    EXPECT_EQ(piece.start, expected_start);
    EXPECT_GT(piece.end, piece.start);
    out.emplace_back(text.substr(piece.start, piece.end - piece.start));
    iterated.push_back(piece);
    expected_start = piece.end;
  }
  EXPECT_EQ(expected_start, text.size());
  std::vector<ByteSpan> looped;
  for_each_piece(kind, form, copy.data(), text.size(), [&](ByteSpan p) { looped.push_back(p); });
  EXPECT_TRUE(testing::same_spans(looped, iterated))
      << "callback loop differs from the iterator in form " << int(form);
  return out;
}

std::vector<ScanForm> available(const std::vector<ScanForm>& forms) {
  std::vector<ScanForm> out;
  for (const ScanForm form : forms)
    if (scan_form_available(form)) out.push_back(form);
  return out;
}

class Scanner : public ::testing::TestWithParam<ScannerRow> {
protected:
  K kind() const { return GetParam().kind; }
  std::vector<ScanForm> block_forms() const { return available(GetParam().block_forms); }

  // Pieces of `text` from every form must agree; returns the scalar pieces.
  std::vector<std::string> agreed_pieces(std::string_view text) const {
    const std::vector<std::string> reference = pieces(kind(), text, ScanForm::Scalar);
    for (const ScanForm form : block_forms()) {
      if (pieces(kind(), text, form) != reference) {
        ADD_FAILURE() << kind_name(kind()) << " form " << int(form)
                      << " differs from the scalar matcher on "
                      << ::testing::PrintToString(std::string(text));
        break;
      }
    }
    return reference;
  }
};

class BlockScanner : public Scanner {};

INSTANTIATE_TEST_SUITE_P(Kinds, Scanner, ::testing::ValuesIn(kScanners), row_name);
INSTANTIATE_TEST_SUITE_P(Kinds, BlockScanner, ::testing::ValuesIn(with_block_steps()), row_name);

// A kind whose block step went missing would still pass every agreement
// check (the scalar matcher against itself): the forms must be there.
TEST_P(Scanner, HasABlockStepInExactlyItsForms) {
  for (const ScanForm form : {ScanForm::Portable, ScanForm::Avx2, ScanForm::Avx512}) {
    const auto& listed = GetParam().block_forms;
    const bool expected =
        scan_form_available(form) && std::find(listed.begin(), listed.end(), form) != listed.end();
    EXPECT_EQ(kernels_for(kind(), form).step != nullptr, expected) << "form " << int(form);
  }
  EXPECT_EQ(kernels_for(kind(), ScanForm::Scalar).step, nullptr);
}

// ---------------------------------------------------------------------------
// Expected pieces

std::vector<K> all_but(std::initializer_list<K> left_out) {
  std::vector<K> out;
  for (const K kind : kAllKinds)
    if (std::find(left_out.begin(), left_out.end(), kind) == left_out.end()) out.push_back(kind);
  return out;
}

struct PatternCase {
  std::string text;
  std::vector<K> kinds;
  std::vector<std::string> expected;
};

const std::vector<PatternCase>& pattern_cases() {
  const std::vector<K> kEvery = all_but({});
  static const std::vector<PatternCase> cases = {
      {"Hello world", kEvery, {"Hello", " world"}},
      {"Hello  world", kEvery, {"Hello", " ", " world"}},
      {"Hello \tworld", {K::R50k}, {"Hello", " ", "\t", "world"}},
      {"a\n\nb", {K::R50k}, {"a", "\n", "\n", "b"}},
      {"a\n\n", kEvery, {"a", "\n\n"}},
      {"   ", kEvery, {"   "}},
      {"don't", all_but({K::O200k}), {"don", "'t"}},
      {"DON'T", {K::R50k}, {"DON", "'", "T"}},
      {"we'll", all_but({K::O200k}), {"we", "'ll"}},
      {"x'l", {K::R50k}, {"x", "'", "l"}},
      {"!'s", kEvery, {"!'", "s"}},
      {" 's", kEvery, {" '", "s"}},
      {"'", kEvery, {"'"}},
      {" 123abc", {K::R50k}, {" 123", "abc"}},
      {"1\uFF132", all_but({K::Qwen2, K::Qwen3_5}), {"1\uFF132"}},
      {"a\u3000b", {K::R50k}, {"a", "\u3000", "b"}},
      {"\u3000\u3000b", {K::R50k}, {"\u3000", "\u3000", "b"}},
      {"e\u0301", all_but({K::Qwen3_5, K::DeepseekV3, K::O200k}), {"e", "\u0301"}},
      {"", kEvery, {}},
      {" ", kEvery, {" "}},
      {"it'sa", all_but({K::DeepseekV3, K::O200k}), {"it", "'s", "a"}},
      {"x're've'd'm", all_but({K::O200k}), {"x", "'re", "'ve", "'d", "'m"}},
      {"a \u3000b", {K::R50k}, {"a", " ", "\u3000", "b"}},
      {"a\u3000 b", kEvery, {"a", "\u3000", " b"}},
      {"\r\n\r\nx", {K::R50k}, {"\r\n\r", "\n", "x"}},
      {"x  ", kEvery, {"x", "  "}},
      {"?!?", kEvery, {"?!?"}},
      {" ?!x", kEvery, {" ?!", "x"}},
      {"a\tb", all_but({K::R50k}), {"a", "\tb"}},
      {"a  b", kEvery, {"a", " ", " b"}},
      {"a \tb", all_but({K::R50k}), {"a", " ", "\tb"}},
      {" 123", {K::Cl100k, K::Cl100kDigitRuns, K::Olmo3, K::DeepseekV3, K::O200k}, {" ", "123"}},
      {" 123", {K::Qwen2, K::Qwen3_5}, {" ", "1", "2", "3"}},
      {"1234567", {K::Cl100k, K::Olmo3, K::DeepseekV3, K::O200k}, {"123", "456", "7"}},
      {"1234567", {K::Qwen2, K::Qwen3_5}, {"1", "2", "3", "4", "5", "6", "7"}},
      {"1234567", {K::R50k, K::Cl100kDigitRuns}, {"1234567"}},
      {"x 2010a", {K::Cl100kDigitRuns}, {"x", " ", "2010", "a"}},
      {"\uFF11\uFF12\uFF13\uFF14", {K::Cl100kDigitRuns}, {"\uFF11\uFF12\uFF13\uFF14"}},
      {"12\u0663\u06644 5", {K::Cl100kDigitRuns}, {"12\u0663\u06644", " ", "5"}},
      {"\uFF11\uFF12\uFF13\uFF14",
       {K::Cl100k, K::Olmo3, K::DeepseekV3, K::O200k},
       {"\uFF11\uFF12\uFF13", "\uFF14"}},
      {"12\u0663\u06644", {K::Cl100k, K::Olmo3, K::DeepseekV3, K::O200k}, {"12\u0663", "\u06644"}},
      {"!abc", all_but({K::R50k}), {"!abc"}},
      {"!!abc", kEvery, {"!!", "abc"}},
      {"'abc", all_but({K::R50k}), {"'abc"}},
      {"'sa", all_but({K::DeepseekV3, K::O200k}), {"'s", "a"}},
      {"DON'T", all_but({K::R50k, K::O200k}), {"DON", "'T"}},
      {"'STRING", all_but({K::R50k, K::DeepseekV3, K::O200k}), {"'S", "TRING"}},
      {"x'\u017F", all_but({K::R50k, K::DeepseekV3, K::O200k}), {"x", "'\u017F"}},
      {"x'\u017Fs", all_but({K::R50k, K::DeepseekV3, K::O200k}), {"x", "'\u017F", "s"}},
      {"we'LL've'Re'd'M", all_but({K::R50k, K::O200k}), {"we", "'LL", "'ve", "'Re", "'d", "'M"}},
      {"'lx 'l!", all_but({K::R50k}), {"'lx", " '", "l", "!"}},
      {"x!\n\nabc", all_but({K::R50k}), {"x", "!\n\n", "abc"}},
      {"\t!", kEvery, {"\t", "!"}},
      {"a\n b", kEvery, {"a", "\n", " b"}},
      {"a\n\n b", kEvery, {"a", "\n\n", " b"}},
      {"!\n \nx", all_but({K::R50k}), {"!\n", " \n", "x"}},
      {"a\n \nx", all_but({K::R50k}), {"a", "\n \n", "x"}},
      {"a  \n\n  b", all_but({K::R50k}), {"a", "  \n\n", " ", " b"}},
      {"a\n ", {K::R50k, K::Cl100k, K::Cl100kDigitRuns}, {"a", "\n "}},
      {"a\n ", all_but({K::R50k, K::Cl100k, K::Cl100kDigitRuns}), {"a", "\n", " "}},
      {"a \n ", {K::R50k, K::Cl100k, K::Cl100kDigitRuns}, {"a", " \n "}},
      {"a \n ", all_but({K::R50k, K::Cl100k, K::Cl100kDigitRuns}), {"a", " \n", " "}},
      {"!\n ", all_but({K::R50k}), {"!\n", " "}},
      {"a  ", kEvery, {"a", "  "}},
      {"\u3000abc", all_but({K::R50k}), {"\u3000abc"}},
      {"a\u3000\u3000b", all_but({K::R50k}), {"a", "\u3000", "\u3000b"}},
      {"e\u0301x", {K::Cl100k, K::Cl100kDigitRuns, K::Olmo3, K::Qwen2}, {"e", "\u0301x"}},
      {"e\u0301x", {K::Qwen3_5, K::DeepseekV3, K::O200k}, {"e\u0301x"}},
      {"!\u0301!", all_but({K::Qwen3_5, K::DeepseekV3, K::O200k}), {"!\u0301!"}},
      {"!\u0301!", {K::Qwen3_5, K::O200k}, {"!\u0301", "!"}},
      {"a\u00A7b", all_but({K::R50k, K::DeepseekV3}), {"a", "\u00A7b"}},
      {" \u20AC\u20AC\n\nx", all_but({K::R50k}), {" \u20AC\u20AC\n\n", "x"}},
      {"\U0001F600abc \U0001F600\U0001F600",
       all_but({K::R50k, K::DeepseekV3}),
       {"\U0001F600abc", " \U0001F600\U0001F600"}},
      {"a\r\nb", all_but({K::R50k}), {"a", "\r\n", "b"}},
      {"12345", {K::Cl100k, K::Olmo3, K::DeepseekV3, K::O200k}, {"123", "45"}},
      {"12345", {K::R50k, K::Cl100kDigitRuns}, {"12345"}},
      {"a1b", kEvery, {"a", "1", "b"}},
      {"a  1", {K::DeepseekV3}, {"a", "  ", "1"}},
      {"a  \u3042", {K::DeepseekV3}, {"a", "  ", "\u3042"}},
      {"\u4f60\u597dworld", {K::DeepseekV3}, {"\u4f60\u597d", "world"}},
      {"\u4e00\u4e8c\u4e09456", all_but({K::Qwen2, K::Qwen3_5}), {"\u4e00\u4e8c\u4e09", "456"}},
      {"\u30a2\u30fb\u30a4", {K::R50k, K::DeepseekV3}, {"\u30a2", "\u30fb", "\u30a4"}},
      {"\u9fa5\u9fa6", {K::DeepseekV3}, {"\u9fa5", "\u9fa6"}}, // U+9FA6 is outside the CJK range
      {"\u3040\u3040\u3042x",
       {K::DeepseekV3},
       {"\u3040", "\u3040\u3042", "x"}}, // unassigned U+3040 prefixes kana
      {"(abc", all_but({K::R50k}), {"(abc"}},
      {"#tag", all_but({K::R50k}), {"#tag"}},
      {" !abc", kEvery, {" !", "abc"}},
      {"!\u00e9", {K::R50k, K::DeepseekV3}, {"!", "\u00e9"}},
      {"!abc\u00e9", {K::DeepseekV3}, {"!abc", "\u00e9"}},
      {" 'll", kEvery, {" '", "ll"}},
      {"a\r\n\r\nb", all_but({K::R50k}), {"a", "\r\n\r\n", "b"}},
      {"a\u200b\u200bb", {K::DeepseekV3}, {"a", "\u200b", "\u200bb"}},
      {"\u200b\u200b", kEvery, {"\u200b\u200b"}},
      {"\u200b\u200b1", kEvery, {"\u200b\u200b", "1"}},
      {"1\u0301", kEvery, {"1", "\u0301"}},
      {"\u00a7\u20ac x", kEvery, {"\u00a7\u20ac", " x"}},
      {" \u20ac\n\n", all_but({K::R50k}), {" \u20ac\n\n"}},
      // Letters split by case classes, marks as letters, contractions only
      // after letters, tails with '/'.
      {"don't", {K::O200k}, {"don't"}},
      {"THEY'RE", {K::O200k}, {"THEY'RE"}},
      {"X'S", {K::O200k}, {"X'S"}},
      {"aB'S", {K::O200k}, {"a", "B'S"}},
      {"AB'sa", {K::O200k}, {"AB's", "a"}},
      {"x's's", {K::O200k}, {"x's", "'s"}},
      {"x're've'd'm", {K::O200k}, {"x're", "'ve'd", "'m"}},
      {"x's\u4F60Ab", {K::O200k}, {"x's", "\u4F60Ab"}},
      {"HelloWorld", {K::O200k}, {"Hello", "World"}},
      {"HELLOworld", kEvery, {"HELLOworld"}},
      {"e\u0301", {K::Qwen3_5, K::DeepseekV3, K::O200k}, {"e\u0301"}},
      {"E\u0301T", {K::O200k}, {"E\u0301", "T"}},
      {"\u0301", kEvery, {"\u0301"}},
      {"\u0301A", {K::R50k, K::O200k}, {"\u0301", "A"}},
      {"\u0301's", {K::O200k}, {"\u0301's"}},
      {"\u0301!!", {K::Qwen3_5, K::DeepseekV3, K::O200k}, {"\u0301", "!!"}},
      {"!!\u0301a", all_but({K::Qwen3_5, K::DeepseekV3}), {"!!\u0301", "a"}},
      {"!\u0301\u0301A", all_but({K::Qwen3_5, K::DeepseekV3}), {"!\u0301\u0301", "A"}},
      {" \u0301!", {K::Qwen3_5, K::DeepseekV3, K::O200k}, {" \u0301", "!"}},
      {"a\n\u0301", kEvery, {"a", "\n", "\u0301"}},
      {"\u4F60A", {K::DeepseekV3, K::O200k}, {"\u4F60", "A"}},
      {"A\u4F60", all_but({K::DeepseekV3}), {"A\u4F60"}},
      {"\u4F60World", all_but({K::DeepseekV3}), {"\u4F60World"}},
      {"a\u4F60B", {K::O200k}, {"a\u4F60", "B"}},
      {"A\u4F60Bc", all_but({K::DeepseekV3}), {"A\u4F60Bc"}},
      {"\u01C5a", kEvery, {"\u01C5a"}}, // title case
      {"a\u01C5", {K::O200k}, {"a", "\u01C5"}},
      {"\u01C5\u01C5x", kEvery, {"\u01C5\u01C5x"}},
      {"\u02B0A", {K::O200k}, {"\u02B0", "A"}}, // a modifier letter
      {"a\u02B0B", {K::O200k}, {"a\u02B0", "B"}},
      {"A\u02B0", kEvery, {"A\u02B0"}},
      {" /", kEvery, {" /"}},
      {"!\r\n/x", {K::O200k}, {"!\r\n/", "x"}},
      {"a /\n/b", {K::O200k}, {"a", " /\n/", "b"}},
      {"!\n//!!", {K::O200k}, {"!\n//", "!!"}},
      {"x/\n y", all_but({K::R50k}), {"x", "/\n", " y"}},
  };
  return cases;
}

TEST_P(Scanner, PatternCases) {
  int checked = 0;
  for (const PatternCase& c : pattern_cases()) {
    if (std::find(c.kinds.begin(), c.kinds.end(), kind()) == c.kinds.end()) continue;
    ++checked;
    EXPECT_EQ(agreed_pieces(c.text), c.expected) << ::testing::PrintToString(c.text);
    // The same text far into a longer document goes through the block steps.
    const std::string padded = std::string(100, 'q') + "." + c.text + "." + std::string(100, 'q');
    EXPECT_GE(agreed_pieces(padded).size(), 2u);
  }
  EXPECT_GT(checked, 10);
}

// ---------------------------------------------------------------------------
// Block boundaries, alignments and long runs

TEST_P(Scanner, BlockBoundaryCases) {
  // Everything whose verdict depends on text before or after the block:
  // digit runs counted from an earlier block, contractions and prefixes at
  // the end of a block, line-break tails and whitespace runs across blocks,
  // multi-byte characters straddling the block boundary.
  const char* const tails[] = {
      "'ll",
      "'s",
      "'re",
      "'Re",
      "'S",
      "'\u017F",
      "'x",
      "  'll",
      "123456789",
      "1234567890",
      "12\u0663456",
      "\uFF11234",
      "!abc",
      "!!abc",
      "\u00A7abc",
      " !abc",
      "\U0001F600ab",
      "!\n\n\n \nx",
      "!\r\n  x",
      "\r\n\r\n\r\nz",
      "\n   \n  x",
      "\n      y",
      " \n\t\n  ",
      "    \t\n x",
      " \u3000 x",
      "\u3000\u3000y",
      "\u3000\nz",
      "  \u00A0x",
      "x\u00a0\u00a0 z",
      "\n\u2028 x",
      "e\u0301x",
      "\t\t!",
      "\u0085\u0085a",
      "\u4F60\u4F60ABC!",
      "a\u4F60\u4F60B",
      "E\u0301T ",
      "\u02B0\u02B0A",
      "\u0301\u0301A",
      "x's's",
      "aB'S",
      "'STRING",
      "!\n//!!",
      "!!\u0301\n/\n!",
  };
  for (size_t shift = 0; shift < 70; ++shift) {
    const std::string lead(shift, 'a');
    for (const char* tail : tails) {
      agreed_pieces(lead + " " + tail + std::string(150, 'b') + tail + " end of it");
      agreed_pieces(lead + " " + tail + std::string(150, 'b') + tail + " " + tail + "\n" + tail +
                    " end");
    }
  }
}

std::string repeat(std::string_view unit, size_t times) {
  std::string out;
  for (size_t k = 0; k < times; ++k) out += unit;
  return out;
}

TEST_P(Scanner, LongRunsAcrossBlocks) {
  // Runs longer than a block and longer than the bounded scans.
  const std::string runs[] = {
      std::string(300, '7'),
      std::string(200, '\n'),
      std::string("!").append(200, '\n') + " \nx",
      std::string("\n").append(200, ' ') + "\n x",
      std::string("\n").append(200, ' ') + "x",
      std::string(200, '\t') + "\n",
      std::string("1").append(150, '2') + "\uFF13" + std::string(70, '4'),
      repeat("\u4F60", 60) + "ABC d",
      std::string("a").append(repeat("\u4F60", 60)) + "B",
      std::string("\u4F60").append(200, 'A') + "b",
      std::string("\u4F60").append(200, 'A') + " ",
      std::string(200, '!') + "\u0301a",
      std::string("!\n").append(200, '/') + "x",
      repeat("\u0301", 100) + "A",
  };
  for (const std::string& run : runs) {
    for (size_t shift = 0; shift < 64; shift += 7) {
      agreed_pieces(std::string(shift, 'x') + " " + run + " tail of the text");
      agreed_pieces(std::string(shift, 'x') + " " + run); // the run ends the text
    }
  }
}

// Every three-byte character (the vector forms classify whole pages of
// letters, and the kana page character by character, without decoding them):
// a document per page, its characters in runs of one to five between ASCII
// of each class, at every offset within a block.
TEST_P(Scanner, EveryThreeByteCharacterAmidEveryClass) {
  const char* separators[] = {" ", "a", "1", "!", "\n", "'", "  ", ""};
  for (uint32_t page = 0x08; page <= 0xFF; ++page) {
    if (page >= 0xD8 && page <= 0xDF) continue;
    std::string doc;
    unsigned run = 0, k = 0;
    for (uint32_t cp = page << 8; cp < (page + 1) << 8; ++cp) {
      doc += char(0xE0 | cp >> 12);
      doc += char(0x80 | (cp >> 6 & 0x3F));
      doc += char(0x80 | (cp & 0x3F));
      if (++run == 1 + k % 5) {
        doc += separators[k++ % 8];
        run = 0;
      }
    }
    agreed_pieces(doc);
    agreed_pieces("x" + doc);
  }
}

TEST_P(Scanner, HugeRunsOfOneThing) {
  // Each is one piece or a regular pattern of pieces; scanning them must stay
  // linear (bounded scans outside the block, no rescans inside a run).
  const char* const units[] = {" ",      "\n",      "\n ", "1",       "'",       "'s",
                               "!",      " \t",     "!\n", "\u3000",  "\uFF11",  "\n\u3000",
                               "\u200B", "\u200Ba", "x's", "\u4F60A", "A\u0301", "!\n/"};
  for (const char* unit : units) agreed_pieces(repeat(unit, 200000 / std::strlen(unit)));
}

TEST_P(BlockScanner, EveryAlignment) {
  testing::RandomText random(17);
  for (int k = 0; k < 200; ++k) {
    const std::string doc = random.document(300 + random.pick(300));
    const std::vector<std::string> reference = pieces(kind(), doc, ScanForm::Scalar);
    std::vector<char> buffer(doc.size() + 64);
    for (size_t offset = 0; offset < 64; ++offset) {
      std::memcpy(buffer.data() + offset, doc.data(), doc.size());
      const std::string_view shifted(buffer.data() + offset, doc.size());
      ASSERT_EQ(pieces(kind(), shifted, ScanForm::Scalar), reference);
      for (const ScanForm form : block_forms())
        ASSERT_EQ(pieces(kind(), shifted, form), reference) << "form " << int(form);
    }
  }
}

// The end the block results give for a piece starting at p, read the way the
// driver reads them (0 when they leave it to the scalar matcher).
size_t end_from_blocks(BlockStep step, const uint8_t* s, size_t n, size_t p) {
  const size_t start = p & ~size_t(63);
  if (start + kBlockReach > n) return 0;
  const BlockResult a = step(s, n, start);
  const unsigned bit = unsigned(p - start);
  const uint64_t ahead = (a.boundaries >> bit) & ~uint64_t(1);
  const uint64_t unsure = a.uncertain >> bit;
  if (ahead) {
    const unsigned d = unsigned(__builtin_ctzll(ahead));
    return (unsure & ((uint64_t(1) << d) - 1)) ? 0 : p + d;
  }
  if (unsure || start + 64 + kBlockReach > n) return 0;
  const BlockResult b = step(s, n, start + 64);
  if (!b.boundaries) return 0;
  const unsigned d = unsigned(__builtin_ctzll(b.boundaries));
  return (b.uncertain & ((uint64_t(1) << d) - 1)) ? 0 : start + 64 + d;
}

// Whatever piece start the driver stands on (not only the ones a scan from
// the start of the text visits), the block results give the true end or none.
TEST_P(BlockScanner, RandomDocumentsBlockResultsExactFromEveryPieceStart) {
  const BlockStep step = kernels_for(kind(), ScanForm::Portable).step;
  ASSERT_NE(step, nullptr);
  testing::RandomText random(0x1A4D);
  for (int k = 0, n = rounds(3000, 100000); k < n; ++k) {
    const std::string doc = random.document(200 + random.pick(500));
    const auto* s = reinterpret_cast<const uint8_t*>(doc.data());
    std::vector<ByteSpan> truth;
    for_each_piece(kind(), ScanForm::Scalar, s, doc.size(),
                   [&](ByteSpan p) { truth.push_back(p); });
    for (const ByteSpan& piece : truth) {
      const size_t end = end_from_blocks(step, s, doc.size(), piece.start);
      ASSERT_TRUE(end == 0 || end == piece.end)
          << "piece at " << piece.start << " ends at " << piece.end << ", blocks say " << end
          << " in " << ::testing::PrintToString(doc);
    }
  }
}

// ---------------------------------------------------------------------------
// Random documents, arbitrary bytes, the shared corpus

TEST_P(Scanner, RandomDocumentsAllForms) {
  testing::RandomText random(0xC1100);
  for (int k = 0, n = rounds(20000, 200000); k < n; ++k)
    agreed_pieces(random.document(random.pick(700)));
}

TEST_P(Scanner, ArbitraryBytesNeverBreakTiling) {
  testing::RandomText random(101);
  for (int k = 0; k < 5000; ++k) agreed_pieces(random.bytes(random.pick(400)));
  // Truncated sequences at the very end of the text.
  for (const char* tail :
       {"\xE3", "\xE3\x80", "\xF0\x9F\x98", "\xC3", "\x80", "\xFF", "'\xC5", "!\xE4\xB8"}) {
    agreed_pieces(std::string("a ") + tail);
    agreed_pieces(std::string(90, 'a') + " " + tail);
    agreed_pieces(std::string(90, ' ') + tail);
    agreed_pieces(std::string(90, '1') + tail);
  }
}

// The corpus documents, read once for every kind.
const std::vector<std::string>& corpus_documents() {
  static const std::vector<std::string> docs = [] {
    std::vector<std::string> all;
    for (const auto& file : testing::corpus_files())
      for (std::string& doc : testing::read_jsonl_texts(file)) all.push_back(std::move(doc));
    return all;
  }();
  return docs;
}

TEST_P(Scanner, SharedCorpusAllForms) {
  if (!testing::data_dir()) GTEST_SKIP() << "shared data folder not found (set TESSARK_DATA_DIR)";
  for (const std::string& doc : corpus_documents()) agreed_pieces(doc);
}

// ---------------------------------------------------------------------------
// The ways to run a scanner over a text

using testing::same_spans;
using testing::spans;

TEST_P(Scanner, IteratorMatchesTheCallbackLoop) {
  testing::RandomText random(23);
  for (int k = 0; k < 300; ++k) {
    const std::string doc = random.document(random.pick(1500));
    PieceIterator it(kind(), reinterpret_cast<const uint8_t*>(doc.data()), doc.size());
    EXPECT_EQ(it.kind(), kind());
    std::vector<ByteSpan> got;
    ByteSpan piece;
    while (it.next(piece)) got.push_back(piece);
    EXPECT_FALSE(it.next(piece)); // stays exhausted
    ASSERT_TRUE(same_spans(got, spans(kind(), doc, ScanForm::Active)));
    ASSERT_TRUE(same_spans(got, spans(kind(), doc, ScanForm::Scalar)));
  }
}

// One piece per call (the Python iterator's path, which keeps only a
// position): the pieces of the bulk iterator.
TEST_P(Scanner, PieceEndMatchesBulk) {
  testing::RandomText random(3);
  for (int k = 0; k < 500; ++k) {
    const std::string doc = random.document(random.pick(400));
    const auto* s = reinterpret_cast<const uint8_t*>(doc.data());
    std::vector<std::string> stepped;
    for (size_t p = 0; p < doc.size();) {
      const size_t e = piece_end(kind(), s, doc.size(), p);
      stepped.emplace_back(doc.substr(p, e - p));
      p = e;
    }
    ASSERT_EQ(stepped, pieces(kind(), doc, ScanForm::Scalar));
  }
}

} // namespace
} // namespace tessark::pretok
