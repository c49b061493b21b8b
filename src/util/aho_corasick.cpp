#include "util/aho_corasick.hpp"

#include <cstring>
#include <deque>

namespace tessark {

std::shared_ptr<const AhoCorasick> AhoCorasick::build(std::span<const std::string_view> patterns) {
  auto ac = std::make_shared<AhoCorasick>();

  // Byte classes: every byte that occurs in a pattern gets a class of its
  // own, all other bytes share class 0 (they always lead back to the root).
  // With all 256 bytes in use there is no class 0.
  bool used[256] = {};
  unsigned distinct = 0;
  for (std::string_view p : patterns) {
    for (const char ch : p) {
      const auto b = static_cast<uint8_t>(ch);
      if (!used[b]) {
        used[b] = true;
        ++distinct;
      }
    }
  }
  const unsigned offset = distinct == 256 ? 0 : 1;
  uint32_t classes = offset;
  for (std::string_view p : patterns) {
    for (const char ch : p) {
      const auto b = static_cast<uint8_t>(ch);
      if (used[b]) {
        used[b] = false;
        ac->byte_class_[b] = uint8_t(classes++);
      }
    }
  }
  const uint32_t C = classes;
  ac->class_count_ = C;

  // Trie over the classes; kAbsent marks a missing edge.
  constexpr uint32_t kAbsent = 0xFFFFFFFFu;
  std::vector<uint32_t>& delta = ac->delta_;
  delta.assign(C, kAbsent);
  ac->depth_.assign(1, 0);
  std::vector<uint32_t> own(1, kNoPattern);
  for (size_t i = 0; i < patterns.size(); ++i) {
    const std::string_view p = patterns[i];
    if (p.empty()) continue;
    ac->starts_[static_cast<uint8_t>(p[0])] = true;
    uint32_t s = 0;
    for (const char ch : p) {
      const uint32_t c = ac->byte_class_[static_cast<uint8_t>(ch)];
      uint32_t t = delta[size_t(s) * C + c];
      if (t == kAbsent) {
        t = uint32_t(ac->depth_.size());
        delta[size_t(s) * C + c] = t;
        delta.resize(delta.size() + C, kAbsent);
        ac->depth_.push_back(ac->depth_[s] + 1);
        own.push_back(kNoPattern);
      }
      s = t;
    }
    if (own[s] == kNoPattern) own[s] = uint32_t(i);
  }

  // Breadth-first completion: failure links, missing edges taken from the
  // failure state, and each state's longest suffix match.
  const size_t states = ac->depth_.size();
  std::vector<uint32_t> fail(states, 0);
  ac->match_len_.assign(states, 0);
  ac->match_pattern_.assign(states, kNoPattern);
  std::deque<uint32_t> queue;
  for (uint32_t c = 0; c < C; ++c) {
    uint32_t& t = delta[c];
    if (t == kAbsent) {
      t = 0;
    } else {
      fail[t] = 0;
      queue.push_back(t);
    }
  }
  while (!queue.empty()) {
    const uint32_t s = queue.front();
    queue.pop_front();
    if (own[s] != kNoPattern) {
      ac->match_len_[s] = ac->depth_[s];
      ac->match_pattern_[s] = own[s];
    } else {
      ac->match_len_[s] = ac->match_len_[fail[s]];
      ac->match_pattern_[s] = ac->match_pattern_[fail[s]];
    }
    for (uint32_t c = 0; c < C; ++c) {
      uint32_t& t = delta[size_t(s) * C + c];
      const uint32_t via_fail = delta[size_t(fail[s]) * C + c];
      if (t == kAbsent) {
        t = via_fail;
      } else {
        fail[t] = via_fail;
        queue.push_back(t);
      }
    }
  }

  int first = -1;
  for (unsigned b = 0; b < 256; ++b) {
    if (!ac->starts_[b]) continue;
    first = first == -1 ? int(b) : -2;
  }
  ac->single_start_ = first >= 0 ? first : -1;
  return ac;
}

std::optional<AhoCorasick::Match> AhoCorasick::find(const uint8_t* text, size_t length,
                                                    size_t from) const {
  if (depth_.size() == 1) return std::nullopt; // no non-empty pattern
  const uint32_t C = class_count_;
  const uint32_t* delta = delta_.data();
  uint32_t state = 0;
  bool found = false;
  Match best{0, 0, 0};
  size_t i = from;
  while (i < length) {
    if (state == 0 && !found) {
      // Nothing is in progress: skip to the next byte that can start a match.
      if (single_start_ >= 0) {
        const void* hit = std::memchr(text + i, single_start_, length - i);
        if (!hit) return std::nullopt;
        i = size_t(static_cast<const uint8_t*>(hit) - text);
      } else {
        while (i < length && !starts_[text[i]]) ++i;
        if (i == length) return std::nullopt;
      }
    }
    state = delta[size_t(state) * C + byte_class_[text[i]]];
    ++i;
    if (const uint32_t len = match_len_[state]) {
      const size_t start = i - len;
      // Positions only increase, so an equal start here is a longer match.
      if (!found || start <= best.start) {
        best = {match_pattern_[state], start, i};
        found = true;
      }
    }
    // Every later match starts at or after the start of the current state's
    // string; once that is past the best start, the best is final.
    if (found && i - depth_[state] > best.start) return best;
  }
  if (found) return best;
  return std::nullopt;
}

} // namespace tessark
