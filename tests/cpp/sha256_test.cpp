// SHA-256 against digests Python's hashlib gives for the same bytes, across
// the padding boundaries (55, 56 and 64 bytes) and a long input.
#include "util/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessark {
namespace {

TEST(Sha256, MatchesHashlib) {
  std::string bytes_0_255;
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) bytes_0_255 += char(b);
  const std::pair<std::string, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {bytes_0_255, "f3a25aa93aa2fbba28d79260535bbd6a5eb0fc1c24a8b0f04e12b484c1dfe363"},
  };
  for (const auto& [bytes, digest] : cases) EXPECT_EQ(sha256_hex(bytes), digest) << bytes.size();
}

} // namespace
} // namespace tessark
