// The cl100k-family scanners (Cl100k, Cl100kDigitRuns, Olmo3, Qwen2,
// Qwen3_5): expected pieces
// for the cases that tell the kinds apart, and every form (scalar matcher,
// portable block step, AVX2, AVX-512) giving identical pieces at every block
// alignment, on random documents, arbitrary bytes and the shared corpus.
#include "pretokenize/pieces.hpp"
#include "random_text.hpp"
#include "test_data.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace tessark::pretok {
namespace {

using K = PretokenizerKind;
constexpr K kFamily[] = {K::Cl100k, K::Cl100kDigitRuns, K::Olmo3, K::Qwen2, K::Qwen3_5};

std::vector<ScanForm> block_forms() {
  std::vector<ScanForm> out = {ScanForm::Portable};
  if (scan_form_available(ScanForm::Avx2)) out.push_back(ScanForm::Avx2);
  if (scan_form_available(ScanForm::Avx512)) out.push_back(ScanForm::Avx512);
  return out;
}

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

std::vector<std::string> pieces(K kind, std::string_view text, ScanForm form) {
  const ExactCopy copy(text);
  PieceIterator it(kind, copy.data(), text.size(), form);
  std::vector<std::string> out;
  ByteSpan piece;
  size_t expected_start = 0;
  while (it.next(piece)) {
    EXPECT_EQ(piece.start, expected_start);
    EXPECT_GT(piece.end, piece.start);
    out.emplace_back(text.substr(piece.start, piece.end - piece.start));
    expected_start = piece.end;
  }
  EXPECT_EQ(expected_start, text.size());
  return out;
}

// Pieces of `text` from every form must agree; returns the scalar pieces.
std::vector<std::string> agreed_pieces(K kind, std::string_view text) {
  const std::vector<std::string> reference = pieces(kind, text, ScanForm::Scalar);
  for (const ScanForm form : block_forms()) {
    if (pieces(kind, text, form) != reference) {
      ADD_FAILURE() << kind_name(kind) << " form " << int(form) << " differs from the scalar "
                    << "matcher on " << ::testing::PrintToString(std::string(text));
      break;
    }
  }
  return reference;
}

struct Case {
  std::string text;
  std::initializer_list<K> kinds;
  std::vector<std::string> expected;
};

constexpr std::initializer_list<K> kAll = {K::Cl100k, K::Cl100kDigitRuns, K::Olmo3, K::Qwen2,
                                           K::Qwen3_5};
constexpr std::initializer_list<K> kGroups = {K::Cl100k, K::Olmo3};
constexpr std::initializer_list<K> kSingles = {K::Qwen2, K::Qwen3_5};
constexpr std::initializer_list<K> kEndRunWhole = {K::Cl100k, K::Cl100kDigitRuns};
constexpr std::initializer_list<K> kNotCl100k = {K::Olmo3, K::Qwen2, K::Qwen3_5};
constexpr std::initializer_list<K> kNarrow = {K::Cl100k, K::Cl100kDigitRuns, K::Olmo3, K::Qwen2};

TEST(Cl100kFamily, PatternCases) {
  const Case cases[] = {
      {"Hello world", kAll, {"Hello", " world"}},
      {"a\tb", kAll, {"a", "\tb"}},
      {"a  b", kAll, {"a", " ", " b"}},
      {"a \tb", kAll, {"a", " ", "\tb"}},
      {" 123", kGroups, {" ", "123"}},
      {" 123", kSingles, {" ", "1", "2", "3"}},
      {" 123", {K::Cl100kDigitRuns}, {" ", "123"}},
      {"1234567", kGroups, {"123", "456", "7"}},
      {"1234567", kSingles, {"1", "2", "3", "4", "5", "6", "7"}},
      {"1234567", {K::Cl100kDigitRuns}, {"1234567"}},
      {"x 2010a", {K::Cl100kDigitRuns}, {"x", " ", "2010", "a"}},
      {"\uFF11\uFF12\uFF13\uFF14", kGroups, {"\uFF11\uFF12\uFF13", "\uFF14"}},
      {"\uFF11\uFF12\uFF13\uFF14", {K::Cl100kDigitRuns}, {"\uFF11\uFF12\uFF13\uFF14"}},
      {"12\u0663\u06644", kGroups, {"12\u0663", "\u06644"}},
      {"12\u0663\u06644 5", {K::Cl100kDigitRuns}, {"12\u0663\u06644", " ", "5"}},
      {"!abc", kAll, {"!abc"}},
      {"!!abc", kAll, {"!!", "abc"}},
      {"'abc", kAll, {"'abc"}},
      {"'sa", kAll, {"'s", "a"}},
      {"DON'T", kAll, {"DON", "'T"}},
      {"'STRING", kAll, {"'S", "TRING"}},
      {"x'\u017F", kAll, {"x", "'\u017F"}},
      {"x'\u017Fs", kAll, {"x", "'\u017F", "s"}},
      {"we'LL've'Re'd'M", kAll, {"we", "'LL", "'ve", "'Re", "'d", "'M"}},
      {"'lx 'l!", kAll, {"'lx", " '", "l", "!"}},
      {" 's", kAll, {" '", "s"}},
      {"'", kAll, {"'"}},
      {"x!\n\nabc", kAll, {"x", "!\n\n", "abc"}},
      {"\t!", kAll, {"\t", "!"}},
      {"a\n b", kAll, {"a", "\n", " b"}},
      {"a\n\n b", kAll, {"a", "\n\n", " b"}},
      {"!\n \nx", kAll, {"!\n", " \n", "x"}},
      {"a\n \nx", kAll, {"a", "\n \n", "x"}},
      {"a  \n\n  b", kAll, {"a", "  \n\n", " ", " b"}},
      {"a\n ", kEndRunWhole, {"a", "\n "}},
      {"a\n ", kNotCl100k, {"a", "\n", " "}},
      {"a \n ", kEndRunWhole, {"a", " \n "}},
      {"a \n ", kNotCl100k, {"a", " \n", " "}},
      {"!\n ", kAll, {"!\n", " "}},
      {"a\n\n", kAll, {"a", "\n\n"}},
      {"a  ", kAll, {"a", "  "}},
      {"\u3000abc", kAll, {"\u3000abc"}},
      {"a\u3000\u3000b", kAll, {"a", "\u3000", "\u3000b"}},
      {"e\u0301x", kNarrow, {"e", "\u0301x"}},
      {"e\u0301x", {K::Qwen3_5}, {"e\u0301x"}},
      {"!\u0301!", kNarrow, {"!\u0301!"}},
      {"!\u0301!", {K::Qwen3_5}, {"!\u0301", "!"}},
      {"a\u00A7b", kNarrow, {"a", "\u00A7b"}},
      {" \u20AC\u20AC\n\nx", kAll, {" \u20AC\u20AC\n\n", "x"}},
      {"\U0001F600abc \U0001F600\U0001F600", kAll, {"\U0001F600abc", " \U0001F600\U0001F600"}},
      {"a\r\nb", kAll, {"a", "\r\n", "b"}},
      {"", kAll, {}},
  };
  for (const Case& c : cases) {
    for (const K kind : c.kinds) {
      EXPECT_EQ(agreed_pieces(kind, c.text), c.expected)
          << kind_name(kind) << " on " << ::testing::PrintToString(c.text);
      // The same text far into a longer document goes through the block steps.
      const std::string padded = std::string(100, 'q') + "." + c.text + "." + std::string(100, 'q');
      agreed_pieces(kind, padded);
    }
  }
}

TEST(Cl100kFamily, BlockBoundaryCases) {
  // Everything whose verdict depends on text before or after the block:
  // digit runs counted from an earlier block, contractions and prefixes at
  // the end of a block, line-break tails and whitespace runs across blocks,
  // multi-byte characters straddling the block boundary.
  const char* const tails[] = {
      "'ll",        "'s",          "'Re",          "'\u017F",       "'x",
      "1234567890", "12\u0663456", "\uFF11234",    "!abc",          "!!abc",
      "\u00A7abc",  " !abc",       "\U0001F600ab", "!\n\n\n \nx",   "!\r\n  x",
      "\n   \n  x", "\n      y",   " \n\t\n  ",    "\u3000\u3000y", "\u3000\nz",
      "  \u00A0x",  "\n\u2028 x",  "e\u0301x",     "\t\t!",         "\u0085\u0085a",
  };
  for (size_t shift = 0; shift < 70; ++shift) {
    const std::string lead(shift, 'a');
    for (const char* tail : tails) {
      const std::string text =
          lead + " " + tail + std::string(150, 'b') + tail + " " + tail + "\n" + tail + " end";
      for (const K kind : kFamily) agreed_pieces(kind, text);
    }
  }
}

TEST(Cl100kFamily, LongRunsAcrossBlocks) {
  // Runs longer than a block and longer than the bounded scans.
  const std::string runs[] = {
      std::string(300, '7'),
      std::string(200, '\n'),
      "!" + std::string(200, '\n') + " \nx",
      "\n" + std::string(200, ' ') + "\n x",
      "\n" + std::string(200, ' ') + "x",
      std::string(200, '\t') + "\n",
      "1" + std::string(150, '2') + "\uFF13" + std::string(70, '4'),
  };
  for (const std::string& run : runs) {
    for (size_t shift = 0; shift < 64; shift += 7) {
      for (const K kind : kFamily) {
        agreed_pieces(kind, std::string(shift, 'x') + " " + run + " tail of the text");
        agreed_pieces(kind, std::string(shift, 'x') + " " + run); // the run ends the text
      }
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
void check_every_landing(K kind, std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  std::vector<ByteSpan> truth;
  for_each_piece(kind, ScanForm::Scalar, s, text.size(), [&](ByteSpan p) { truth.push_back(p); });
  const BlockStep step = block_step_for(kind, ScanForm::Portable);
  for (const ByteSpan& piece : truth) {
    const size_t end = end_from_blocks(step, s, text.size(), piece.start);
    if (end != 0 && end != piece.end) {
      ADD_FAILURE() << kind_name(kind) << ": piece at " << piece.start << " ends at " << piece.end
                    << ", blocks say " << end << " in "
                    << ::testing::PrintToString(std::string(text));
      return;
    }
  }
}

// TESSARK_STRESS=1 (make stress) runs many more random documents.
int rounds(int normal, int stress) { return std::getenv("TESSARK_STRESS") ? stress : normal; }

TEST(Cl100kFamily, RandomDocumentsBlockResultsExactFromEveryPieceStart) {
  testing::RandomText random(0x1A4D);
  for (int k = 0, n = rounds(3000, 100000); k < n; ++k) {
    const std::string doc = random.document(200 + random.pick(500));
    for (const K kind : kFamily) check_every_landing(kind, doc);
  }
}

TEST(Cl100kFamily, HugeRunsOfOneThing) {
  // Each is one piece or a regular pattern of pieces; scanning them must stay
  // linear (bounded scans outside the block, no rescans inside a run).
  const char* const units[] = {" ",   "\n",  "\n ",    "1",      "'",        "'s",     "!",
                               " \t", "!\n", "\u3000", "\uFF11", "\n\u3000", "\u200B", "\u200Ba"};
  for (const char* unit : units) {
    std::string text;
    while (text.size() < 200000) text += unit;
    for (const K kind : kFamily) agreed_pieces(kind, text);
  }
}

TEST(Cl100kFamily, RandomDocumentsAllForms) {
  testing::RandomText random(0xC1100);
  for (int k = 0, n = rounds(6000, 200000); k < n; ++k) {
    const std::string doc = random.document(random.pick(700));
    for (const K kind : kFamily) agreed_pieces(kind, doc);
  }
}

TEST(Cl100kFamily, EveryAlignment) {
  testing::RandomText random(17);
  for (int k = 0; k < 60; ++k) {
    const std::string doc = random.document(300 + random.pick(300));
    std::vector<char> buffer(doc.size() + 64);
    for (const K kind : kFamily) {
      const std::vector<std::string> reference = pieces(kind, doc, ScanForm::Scalar);
      for (size_t offset = 0; offset < 64; ++offset) {
        std::memcpy(buffer.data() + offset, doc.data(), doc.size());
        const std::string_view shifted(buffer.data() + offset, doc.size());
        for (const ScanForm form : block_forms())
          ASSERT_EQ(pieces(kind, shifted, form), reference) << kind_name(kind);
      }
    }
  }
}

TEST(Cl100kFamily, ArbitraryBytesNeverBreakTiling) {
  testing::RandomText random(101);
  for (int k = 0; k < 3000; ++k) {
    const std::string bytes = random.bytes(random.pick(400));
    for (const K kind : kFamily) agreed_pieces(kind, bytes);
  }
  for (const char* tail : {"\xE3", "\xE3\x80", "\xF0\x9F\x98", "\xC3", "\x80", "\xFF", "'\xC5"}) {
    for (const K kind : kFamily) {
      agreed_pieces(kind, std::string(90, 'a') + " " + tail);
      agreed_pieces(kind, std::string(90, ' ') + tail);
      agreed_pieces(kind, std::string(90, '1') + tail);
    }
  }
}

TEST(Cl100kFamily, SharedCorpusAllForms) {
  const auto files = testing::corpus_files();
  if (files.empty()) GTEST_SKIP() << "shared data folder not found (set TESSARK_DATA_DIR)";
  for (const auto& file : files) {
    for (const std::string& doc : testing::read_jsonl_texts(file)) {
      for (const K kind : kFamily) agreed_pieces(kind, doc);
    }
  }
}

} // namespace
} // namespace tessark::pretok
