// A multi-pattern byte matcher with leftmost-longest semantics and unanchored
// search: of all occurrences of any pattern in the searched range, the one
// that starts first wins, and among those the longest; equal patterns resolve
// to the first in build order.
//
// It is a deterministic automaton over byte classes (bytes that no pattern
// contains share one class), with a first-byte filter that lets the search
// skip text that cannot start a match (memchr when every pattern starts with
// the same byte). Built once and immutable, so one automaton can be shared by
// any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tessark {

class AhoCorasick {
public:
  struct Match {
    size_t pattern; // index in build order
    size_t start;   // byte offsets into the searched text
    size_t end;
  };

  // Empty patterns are kept in the numbering but never match.
  static std::shared_ptr<const AhoCorasick> build(std::span<const std::string_view> patterns);

  // The leftmost-longest match in text[from, length), if any.
  std::optional<Match> find(const uint8_t* text, size_t length, size_t from = 0) const;
  std::optional<Match> find(std::string_view text, size_t from = 0) const {
    return find(reinterpret_cast<const uint8_t*>(text.data()), text.size(), from);
  }

private:
  static constexpr uint32_t kNoPattern = 0xFFFFFFFFu;

  uint32_t class_count_ = 1;
  uint8_t byte_class_[256] = {};
  bool starts_[256] = {};           // bytes that begin some non-empty pattern
  int single_start_ = -1;           // that byte, when it is the only one
  std::vector<uint32_t> delta_;     // state * class_count_ + class -> state
  std::vector<uint32_t> depth_;     // length of the state's string
  std::vector<uint32_t> match_len_; // longest pattern that is a suffix of it (0: none)
  std::vector<uint32_t> match_pattern_;
};

} // namespace tessark
