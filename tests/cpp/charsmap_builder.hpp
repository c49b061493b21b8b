// Builds precompiled charsmap blobs for tests: a double-array trie over the
// keys (each child of a node at `base XOR label`, the value unit at `base`),
// followed by the NUL-terminated replacement strings. No two nodes share a
// base, or a walk could step from one node into another's children.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessark::testing {

inline std::string build_charsmap(const std::map<std::string, std::string>& rules) {
  struct Node {
    std::map<uint8_t, std::unique_ptr<Node>> children;
    bool has_value = false;
    uint32_t value = 0;
  };
  std::string strings;
  Node root;
  for (const auto& [key, replacement] : rules) {
    if (key.empty() || key.find('\0') != std::string::npos)
      throw std::invalid_argument("keys must be non-empty and NUL-free");
    Node* node = &root;
    for (const char c : key) {
      auto& child = node->children[uint8_t(c)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
    node->has_value = true;
    node->value = uint32_t(strings.size());
    strings += replacement;
    strings += '\0';
  }

  std::vector<uint32_t> units(1, 0);
  std::vector<bool> used(1, true);
  auto reserve = [&](size_t pos) {
    if (pos >= units.size()) {
      units.resize(pos + 1, 0);
      used.resize(pos + 1, false);
    }
  };
  auto free_at = [&](size_t pos) { return pos >= used.size() || !used[pos]; };

  struct Pending {
    const Node* node;
    uint32_t pos;
    uint8_t label;
  };
  std::vector<Pending> queue{{&root, 0, 0}};
  std::set<uint32_t> bases;
  for (size_t q = 0; q < queue.size(); ++q) {
    const Pending item = queue[q];
    uint32_t base = 1;
    for (;; ++base) {
      bool ok = !bases.count(base) && (!item.node->has_value || free_at(base));
      for (const auto& [label, child] : item.node->children) ok = ok && free_at(base ^ label);
      if (ok) break;
    }
    bases.insert(base);
    const uint32_t offset = item.pos ^ base;
    if (offset >= (1u << 21)) throw std::length_error("test trie too large");
    reserve(item.pos);
    units[item.pos] = uint32_t(item.label) | (item.node->has_value ? 1u << 8 : 0) | offset << 10;
    if (item.node->has_value) {
      reserve(base);
      used[base] = true;
      units[base] = item.node->value | 0x80000000u;
    }
    for (const auto& [label, child] : item.node->children) {
      reserve(base ^ label);
      used[base ^ label] = true;
      queue.push_back({child.get(), base ^ label, label});
    }
  }

  std::string blob;
  const uint32_t trie_bytes = uint32_t(units.size() * 4);
  for (int i = 0; i < 4; ++i) blob += char(trie_bytes >> (8 * i));
  for (const uint32_t u : units)
    for (int i = 0; i < 4; ++i) blob += char(u >> (8 * i));
  return blob + strings;
}

} // namespace tessark::testing
