// A precompiled charsmap blob: parsed; a parsed map normalizes text (the
// input's tail when it is UTF-8, as the engine only normalizes UTF-8) the
// same way by its fast path, by its reference walk and after its saved blob
// is parsed back.
#include "bpe/precompiled.hpp"
#include "fuzz_targets.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <string>

namespace tessark::fuzz {

int charsmap(const uint8_t* data, size_t size) {
  // Two bytes (little-endian) give the blob's length; the text follows it.
  if (size < 2) return 0;
  const std::string_view rest = as_text(data + 2, size - 2);
  const size_t cut = std::min<size_t>(data[0] | size_t(data[1]) << 8, rest.size());
  auto map = bpe::PrecompiledCharsmap::parse(rest.substr(0, cut));
  const std::string_view text = rest.substr(cut);
  if (!map) return 0;
  auto reparsed = bpe::PrecompiledCharsmap::parse(map->blob());
  FUZZ_CHECK(reparsed.has_value());
  if (!utf8::is_valid(reinterpret_cast<const uint8_t*>(text.data()), text.size())) return 0;
  std::string fast, reference;
  map->normalize(text, fast);
  map->normalize_reference(text, reference);
  FUZZ_CHECK(fast == reference);
  FUZZ_CHECK(reparsed->normalize(text) == fast);
  return 0;
}

} // namespace tessark::fuzz
