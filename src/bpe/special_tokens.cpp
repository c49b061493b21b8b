/*
 * Turns a caller's lists of allowed and disallowed special tokens into index lists over the
 * added-token table, then finds those tokens in text. A request is resolved by marking table
 * entries in one bit vector per list and reading both off in table order. The indices to match go
 * into an automaton that carries a map back to the table, while the disallowed contents get an
 * automaton of their own whose first hit becomes a ValueError with a byte offset. Two whitespace
 * helpers move a text boundary by whole characters.
 */
#include "bpe/special_tokens.hpp"

#include "pretokenize/unicode.hpp"
#include "util/utf8.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>

namespace tessark::bpe {
namespace {

void sort_unique(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

// Marks the special entries named by `names` in `chosen`; a name that no
// special entry has is an error naming the keyword.
Result<void> mark_named(std::span<const AddedTokenEntry> tokens, const SpecialTokenNames& names,
                        const char* keyword, std::vector<bool>& chosen) {
  if (names.all) {
    for (size_t i = 0; i < tokens.size(); ++i) chosen[i] = chosen[i] || tokens[i].special;
    return {};
  }
  // Scanning the table rather than the names marks every special entry that shares a name, and a
  // name given twice collapses to one key. A name that matches only a non-special entry stays
  // false and is reported below.
  boost::unordered_flat_map<std::string_view, bool> found;
  for (const std::string& name : names.names) found.emplace(name, false);
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (!tokens[i].special) continue;
    if (auto it = found.find(tokens[i].name); it != found.end()) chosen[i] = it->second = true;
  }
  // Goes through the request's own order, not the map's, so the name reported is the first unknown
  // one given.
  for (const std::string& name : names.names) {
    if (!found[name]) {
      return fail(std::string(keyword) + ": " + quoted(name) +
                      " is not a special token of this tokenizer",
                  ErrorKind::Value);
    }
  }
  return {};
}

} // namespace

size_t trim_trailing_space(const uint8_t* text, size_t from, size_t end) {
  while (end > from) {
    const pretok::CharAt c = pretok::char_before(text, end, end);
    // A character that starts before `from` is left alone, so the result never drops below `from`.
    if (c.start < from || !utf8::is_white_space(c.ch.cp)) break;
    end = c.start;
  }
  return end;
}

size_t skip_leading_space(const uint8_t* text, size_t pos, size_t n) {
  while (pos < n) {
    const pretok::DecodedChar c = pretok::decode_char(text, n, pos);
    if (!utf8::is_white_space(c.cp)) break;
    pos += c.len;
  }
  return pos;
}

SpecialTokenRequest SpecialTokenRequest::normalized() const {
  SpecialTokenRequest out = *this;
  sort_unique(out.allowed.names);
  sort_unique(out.disallowed.names);
  // With every special token allowed, disallowing all selects nothing in choose_special_tokens, so
  // both forms reduce to one value.
  if (out.allowed.all && out.disallowed.all) out.disallowed = SpecialTokenNames::none();
  return out;
}

Result<SpecialTokenChoice> choose_special_tokens(std::span<const AddedTokenEntry> tokens,
                                                 const SpecialTokenRequest& request) {
  std::vector<bool> allowed(tokens.size()), disallowed(tokens.size());
  if (auto marked = mark_named(tokens, request.allowed, "allowed_special", allowed); !marked)
    return fail(std::move(marked.error()));
  if (request.disallowed.all) {
    // Here "all" means all the rest: with special entries 0 and 1, plain entry 2 and only 0
    // allowed, matched becomes {0, 2} and disallowed {1}. Names listed explicitly are not reduced
    // by the allowed ones.
    for (size_t i = 0; i < tokens.size(); ++i) disallowed[i] = tokens[i].special && !allowed[i];
  } else if (auto marked = mark_named(tokens, request.disallowed, "disallowed_special", disallowed);
             !marked) {
    return fail(std::move(marked.error()));
  }
  SpecialTokenChoice choice;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (!tokens[i].special || allowed[i]) choice.matched.push_back(uint32_t(i));
    if (disallowed[i]) choice.disallowed.push_back(uint32_t(i));
  }
  return choice;
}

AddedTokenSubset AddedTokenSubset::of(std::span<const std::string_view> contents,
                                      std::span<const uint32_t> indices) {
  AddedTokenSubset subset;
  std::vector<std::string_view> patterns;
  for (const uint32_t i : indices) {
    if (contents[i].empty()) continue; // never matches
    patterns.push_back(contents[i]);
    // Keeps entries[p] the table index of pattern p despite skipped contents: "a", "", "b" give
    // entries {0, 2}, so pattern 1 is entry 2.
    subset.entries.push_back(i);
  }
  if (!patterns.empty()) subset.automaton = AhoCorasick::build(patterns);
  return subset;
}

AddedTokenSubset AddedTokenSubset::all(std::span<const std::string_view> contents) {
  std::vector<uint32_t> indices(contents.size());
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = uint32_t(i);
  return of(contents, indices);
}

DisallowedTokens::DisallowedTokens(std::vector<std::string> contents)
    : contents_(std::move(contents)) {
  // Must come before the build: find() uses the pattern number as an index into contents_.
  std::erase_if(contents_, [](const std::string& c) { return c.empty(); });
  if (contents_.empty()) return;
  const std::vector<std::string_view> patterns(contents_.begin(), contents_.end());
  automaton_ = AhoCorasick::build(patterns);
}

std::optional<FoundSpecialToken> DisallowedTokens::find(std::string_view text) const {
  if (!automaton_) return std::nullopt;
  const auto match = automaton_->find(text);
  if (!match) return std::nullopt;
  return FoundSpecialToken{contents_[match->pattern], match->start};
}

std::optional<Error> DisallowedTokens::check(std::string_view text, std::string_view where,
                                             size_t base) const {
  const auto found = find(text);
  if (!found) return std::nullopt;
  // The offset found is relative to `text`; a hit at 5 in a piece with base 100 is reported as
  // byte 105.
  return disallowed_token_error(where, found->content, base + found->offset);
}

Error disallowed_token_error(std::string_view where, std::string_view content, size_t offset) {
  return Error(std::string(where) + "disallowed special token " + quoted(content) + " at byte " +
                   std::to_string(offset),
               ErrorKind::Value);
}

} // namespace tessark::bpe
