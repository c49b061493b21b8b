// Varints read back as written, and only in their one shortest form: a value
// past 64 bits or an overlong encoding is corrupt, not a different value.
#include "util/byte_codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tessark::codec {
namespace {

TEST(ByteCodec, VarintsReadOnlyInTheirShortestForm) {
  struct Case {
    std::string bytes;
    bool ok;
    uint64_t value;
  };
  const std::string ff9(9, '\xff');
  const Case cases[] = {
      {std::string(1, '\0'), true, 0},
      {"\x7f", true, 127},
      {"\x80\x01", true, 128},
      {ff9 + "\x01", true, UINT64_MAX},
      {ff9 + "\x02", false, 0},               // 2**64: one bit too many
      {ff9 + "\x7f", false, 0},               // bits past 64 that used to be dropped
      {ff9 + "\x81\x01", false, 0},           // an eleventh byte
      {std::string("\x80\x00", 2), false, 0}, // zero in two bytes
      {std::string("\xff\x00", 2), false, 0}, // 127 in two bytes
      {"\x80", false, 0},                     // cut off
  };
  for (const Case& c : cases) {
    Reader reader(c.bytes);
    const uint64_t value = reader.varint();
    EXPECT_EQ(reader.at_end(), c.ok) << testing::PrintToString(c.bytes);
    if (c.ok) EXPECT_EQ(value, c.value);
  }
  for (const uint64_t value : {uint64_t(0), uint64_t(1) << 35, UINT64_MAX}) {
    Writer writer;
    writer.varint(value);
    Reader reader(writer.text());
    EXPECT_EQ(reader.varint(), value);
    EXPECT_TRUE(reader.at_end());
  }
}

} // namespace
} // namespace tessark::codec
