// JSON string literals and base64 encoding, as the tokenizer writers use them.
#include "util/base64.hpp"
#include "util/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessark {
namespace {

TEST(JsonText, EscapesWhatJsonRequires) {
  EXPECT_EQ(json::string_literal(""), R"("")");
  EXPECT_EQ(json::string_literal("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(json::string_literal("\n\r\t"), R"("\n\r\t")");
  EXPECT_EQ(json::string_literal(std::string("\0\x1f\x7f", 3)), "\"\\u0000\\u001f\x7f\"");
  EXPECT_EQ(json::string_literal("\xE2\x96\x81 Ġ"), "\"\xE2\x96\x81 Ġ\"");
}

TEST(Base64, EncodeDecodeRoundTrip) {
  EXPECT_EQ(
      [] {
        std::string out;
        append_base64("foobar", out);
        return out;
      }(),
      "Zm9vYmFy");
  for (size_t n = 0; n < 70; ++n) {
    std::string bytes;
    for (size_t i = 0; i < n; ++i) bytes += char(i * 37 + n);
    std::string text;
    append_base64(bytes, text);
    // Three bytes make four characters, with a partial group padded to a full one: n = 4 gives (4
    // + 2) / 3 * 4 = 8.
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, bytes);
  }
}

} // namespace
} // namespace tessark
