// Separator documents and buffer cutting: the documents of a buffer never
// depend on how many ranges it was cut into, also for separators that can
// overlap themselves.
#include "input/documents.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tessark::input {
namespace {

std::vector<std::string> documents(std::string_view buffer, std::string_view sep, size_t start,
                                   size_t end) {
  SeparatorDocuments docs(buffer, sep, start, end);
  std::vector<std::string> out;
  while (auto d = docs.next()) out.emplace_back(buffer.substr(d->first, d->second - d->first));
  return out;
}

std::vector<std::string> split_documents(std::string_view buffer, std::string_view sep, size_t n) {
  std::vector<std::string> out;
  size_t expected = 0;
  for (auto [a, b] : split_at_separators(buffer, sep, n)) {
    EXPECT_EQ(a, expected);
    expected = b;
    for (auto& d : documents(buffer, sep, a, b)) out.push_back(d);
  }
  EXPECT_EQ(expected, buffer.size());
  return out;
}

TEST(SeparatorDocuments, Cases) {
  const std::string eot = "<|endoftext|>";
  struct Case {
    std::string buffer, sep;
    std::vector<std::string> expected;
  } cases[] = {
      {eot + "a" + eot + eot + "b" + eot, eot, {"a", "b"}},
      {eot, eot, {}},
      {"", eot, {}},
      {"", "", {}},
      {"abc", "", {"abc"}},
      {"abc", eot, {"abc"}},
      {"a\n\nb\n\n", "\n\n", {"a", "b"}},
      {"AB\n\n\nCD", "\n\n", {"AB", "\nCD"}},
      {"xabababay", "aba", {"x", "b", "y"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(documents(c.buffer, c.sep, 0, c.buffer.size()), c.expected) << c.buffer;
    for (size_t n : {1, 2, 3, 7}) EXPECT_EQ(split_documents(c.buffer, c.sep, n), c.expected);
  }
}

TEST(SeparatorDocuments, CutsNeverDependOnThreadCount) {
  std::mt19937_64 rng(42);
  const char* seps[] = {"\n\n", "aba", "aa", "<|endoftext|>", "abab", "\n"};
  for (int k = 0; k < 3000; ++k) {
    const std::string sep = seps[rng() % std::size(seps)];
    std::string buffer;
    const size_t len = rng() % 200;
    for (size_t i = 0; i < len; ++i) {
      const unsigned r = rng() % 6;
      buffer += r < 2 ? sep : std::string(1, "ab\nxy"[rng() % 5]);
    }
    const auto reference = documents(buffer, sep, 0, buffer.size());
    for (size_t n = 2; n < 12; ++n) ASSERT_EQ(split_documents(buffer, sep, n), reference) << buffer;
  }
}

} // namespace
} // namespace tessark::input
