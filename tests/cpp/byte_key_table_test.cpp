// The byte-string table against std::unordered_map, with the hash chosen by
// the test: the real one, one shared by every key (every probe passes over
// other keys of the same hash and tag), and ones that share only the slot or
// only the tag. And the wide byte hash: every byte and the length count.
#include "util/byte_key_table.hpp"
#include "util/hash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessark {
namespace {

using Table = ByteKeyTable<uint64_t>;
using HashFn = std::function<uint64_t(const std::string&)>;

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

uint64_t real_hash(const std::string& s) { return hash_bytes_wide(bytes(s), s.size()); }

struct HashCase {
  const char* name;
  HashFn hash;
};

const HashCase kHashes[] = {
    {"real", real_hash},
    {"all equal", [](const std::string&) { return uint64_t(0x5eed); }},
    // The same first slot for every key, tags differing.
    {"same slot", [](const std::string& s) { return real_hash(s) & ~uint64_t(0xFFFFF); }},
    // The same tag for every key, slots differing.
    {"same tag", [](const std::string& s) { return real_hash(s) & 0x0000FFFFFFFFFFFFULL; }},
};

// Keys of the lengths around the 16- and 32-byte steps of the hash, long
// ones (one longer than a whole key block), and keys that differ from one
// another only in their first, a middle or their last byte, or only by a
// byte more.
std::vector<std::string> shaped_keys() {
  std::vector<std::string> keys;
  for (size_t n : {16, 17, 31, 32, 33, 47, 48, 64, 65, 1000, 1001, 70000}) {
    std::string k(n, 'a');
    for (size_t i = 0; i < n; ++i) k[i] = char('a' + (i * 7 + n) % 26);
    keys.push_back(k);
    for (size_t at : {size_t(0), n / 2, n - 1}) {
      std::string v = k;
      v[at] = char(v[at] ^ 0x20);
      keys.push_back(v);
    }
    keys.push_back(k + 'z');
  }
  keys.emplace_back(16, '\0'); // zero bytes, as a key of zeros must not look empty
  keys.emplace_back(17, '\0');
  return keys;
}

TEST(ByteKeyTable, ShapedKeysUnderEveryHash) {
  const std::vector<std::string> keys = shaped_keys();
  for (const HashCase& hc : kHashes) {
    SCOPED_TRACE(hc.name);
    Table table;
    std::unordered_map<std::string, uint64_t> expected;
    for (size_t i = 0; i < keys.size(); ++i) {
      // The key's own buffer is overwritten after the insert: the table keeps
      // a copy.
      std::string scratch = keys[i];
      const uint64_t h = hc.hash(scratch);
      ASSERT_EQ(table.find(bytes(scratch), scratch.size(), h), nullptr) << i;
      ASSERT_EQ(table.insert_or_assign(bytes(scratch), scratch.size(), h, i),
                expected.emplace(keys[i], i).second)
          << i;
      scratch.assign(scratch.size(), '#');
    }
    ASSERT_EQ(table.size(), expected.size());
    for (const auto& [key, value] : expected) {
      const uint64_t* found = table.find(bytes(key), key.size(), hc.hash(key));
      ASSERT_NE(found, nullptr) << key.size();
      EXPECT_EQ(*found, value) << key.size();
    }
    // Replacing keeps the count and changes the value.
    const std::string& some = keys[5];
    EXPECT_FALSE(table.insert_or_assign(bytes(some), some.size(), hc.hash(some), 999));
    EXPECT_EQ(table.size(), expected.size());
    EXPECT_EQ(*table.find(bytes(some), some.size(), hc.hash(some)), 999u);
    // Absent: a stored key cut short by a byte; bytes no key has.
    for (const std::string& absent : {keys[0].substr(0, 15) + "!", std::string(40, '#')})
      EXPECT_EQ(table.find(bytes(absent), absent.size(), hc.hash(absent)), nullptr);
  }
}

// Many keys (the table grows many times, and several key blocks fill), each
// looked up before it is inserted as the cache does, a quarter of them seen
// before; then all found again, and none after clearing.
TEST(ByteKeyTable, GrowthAcrossManyInsertsAndClear) {
  for (const HashCase& hc : {kHashes[0], kHashes[3]}) {
    SCOPED_TRACE(hc.name);
    std::mt19937_64 rng(7);
    Table table;
    std::unordered_map<std::string, uint64_t> expected;
    std::vector<std::string> seen;
    for (size_t i = 0; i < 20000; ++i) {
      std::string key;
      if (!seen.empty() && rng() % 4 == 0) {
        key = seen[rng() % seen.size()];
      } else {
        key.resize(16 + (rng() % 2 ? rng() % 4 : rng() % 300));
        for (char& c : key) c = char(rng());
      }
      const uint64_t h = hc.hash(key);
      const uint64_t* found = table.find(bytes(key), key.size(), h);
      const auto it = expected.find(key);
      ASSERT_EQ(found != nullptr, it != expected.end()) << i;
      if (found) {
        ASSERT_EQ(*found, it->second);
        continue;
      }
      table.insert_or_assign(bytes(key), key.size(), h, i);
      expected.emplace(key, i);
      seen.push_back(key);
    }
    ASSERT_EQ(table.size(), expected.size());
    for (const auto& [key, value] : expected) {
      const uint64_t* found = table.find(bytes(key), key.size(), hc.hash(key));
      ASSERT_NE(found, nullptr);
      ASSERT_EQ(*found, value);
    }
    table.clear();
    EXPECT_EQ(table.size(), 0u);
    for (const auto& [key, value] : expected)
      ASSERT_EQ(table.find(bytes(key), key.size(), hc.hash(key)), nullptr);
    // Usable again after clearing.
    const std::string& key = expected.begin()->first;
    EXPECT_TRUE(table.insert_or_assign(bytes(key), key.size(), hc.hash(key), 1));
    EXPECT_EQ(*table.find(bytes(key), key.size(), hc.hash(key)), 1u);
  }
}

// Changing any one bit, or the length, changes the hash: no byte is skipped
// by the lanes, the overlapped last step, or the 16..31-byte form.
TEST(HashBytesWide, EveryByteAndTheLengthCount) {
  std::mt19937_64 rng(3);
  std::string text(200, '\0');
  for (char& c : text) c = char(rng());
  for (size_t n = 16; n <= 130; ++n) {
    std::string key = text.substr(0, n);
    const uint64_t h = real_hash(key);
    EXPECT_NE(real_hash(text.substr(0, n + 1)), h) << n;
    for (size_t i = 0; i < n; ++i) {
      for (unsigned bit : {0u, 7u}) {
        key[i] = char(key[i] ^ (1 << bit));
        ASSERT_NE(real_hash(key), h) << n << " " << i;
        key[i] = char(key[i] ^ (1 << bit));
      }
    }
  }
  // A string of zeros hashes by its length.
  EXPECT_NE(real_hash(std::string(16, '\0')), real_hash(std::string(32, '\0')));
}

} // namespace
} // namespace tessark
