// manifest.json text of a shard directory: parsed; a parsed manifest written
// back and parsed again is the same manifest.
#include "encode/shard_manifest.hpp"
#include "fuzz_targets.hpp"

namespace tessark::fuzz {

int manifest(const uint8_t* data, size_t size) {
  auto parsed = encode::parse_manifest(as_text(data, size));
  if (!parsed) return 0;
  const std::string written = encode::manifest_json(*parsed);
  auto again = encode::parse_manifest(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(encode::manifest_json(*again) == written);
  return 0;
}

} // namespace tessark::fuzz
