// Special-token control for one encode call, as tiktoken's `allowed_special`
// and `disallowed_special` work: allowed special tokens are matched in the
// text (leftmost-longest among the tokens matched), disallowed ones anywhere
// in the text make the call fail, and the rest are encoded as ordinary text.
// Added tokens that are not special (a tokenizer.json's `"special": false`)
// are matched whatever the call asks.
//
// Both engines keep their added tokens in a list; this file resolves the
// names a caller gives against such a list, builds the automata of a choice
// once, and keeps the settings of the last few choices so that repeated calls
// with the same names build nothing.
#pragma once

#include "util/aho_corasick.hpp"
#include "util/error.hpp"
#include "util/per_process.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessark::bpe {

// Special tokens as a caller names them: every one, or these (by content,
// in any order, repeats allowed).
struct SpecialTokenNames {
  bool all = false;
  std::vector<std::string> names;

  static SpecialTokenNames every() { return {true, {}}; }
  static SpecialTokenNames none() { return {}; }
  bool is_none() const { return !all && names.empty(); }
  bool operator==(const SpecialTokenNames&) const = default;
};

// What one call asks for. The defaults match every special token and refuse
// none, which is what encoding without a request does.
struct SpecialTokenRequest {
  SpecialTokenNames allowed = SpecialTokenNames::every();
  SpecialTokenNames disallowed = SpecialTokenNames::none();

  // What tiktoken's encode takes for a keyword the caller leaves out:
  // nothing allowed, and every special token that is not allowed refused.
  static SpecialTokenRequest tiktoken_defaults() {
    return {SpecialTokenNames::none(), SpecialTokenNames::every()};
  }

  // Every special token matched and none refused (disallowed "all" refuses
  // none when every one is allowed).
  bool is_default() const { return allowed.all && (disallowed.is_none() || disallowed.all); }
  // The same request with each list of names sorted and without repeats,
  // and disallowed "all" beside allowed "all" written as none, so that
  // requests that do the same compare equal.
  SpecialTokenRequest normalized() const;
  bool operator==(const SpecialTokenRequest&) const = default;
};

// One entry of an engine's added-token list, as the choice sees it.
struct AddedTokenEntry {
  std::string_view name; // the content a caller names it by
  bool special = true;
};

// Which entries of an added-token list one call matches and which it
// refuses, as ascending indices into the list. `matched` holds every token
// that is not special, and the allowed special ones.
struct SpecialTokenChoice {
  std::vector<uint32_t> matched;
  std::vector<uint32_t> disallowed;
};

// Resolves a request against the list, as tiktoken does: allowed "all" is
// every special token; disallowed "all" is every special token not allowed.
// A name that no special token of the list has is ValueError
// "allowed_special: "<|x|>" is not a special token of this tokenizer" (the
// set named after its keyword). A name that several entries have names them
// all.
Result<SpecialTokenChoice> choose_special_tokens(std::span<const AddedTokenEntry> tokens,
                                                 const SpecialTokenRequest& request);

// Some entries of an added-token list, matched leftmost-longest: the
// automaton of their contents, and for each of its patterns the entry's index
// in the list.
struct AddedTokenSubset {
  std::shared_ptr<const AhoCorasick> automaton; // null when the subset is empty
  std::vector<uint32_t> entries;

  // The subset of `contents` (the whole list) given by `indices`.
  static AddedTokenSubset of(std::span<const std::string_view> contents,
                             std::span<const uint32_t> indices);
  // Every entry of the list.
  static AddedTokenSubset all(std::span<const std::string_view> contents);
};

// The added tokens one encode call matches: subsets of the raw tokens
// (matched in the document as given) and of the normalized ones (matched in
// each stretch between raw ones, once normalized).
struct AddedTokenMatch {
  AddedTokenSubset raw;
  AddedTokenSubset normalized;
};

// Where the White_Space an added token's match takes along ends: the start
// of the White_Space characters that end text[from, end) (lstrip), and the
// end of those that start text[pos, n) (rstrip). Invalid UTF-8 is never
// White_Space.
size_t trim_trailing_space(const uint8_t* text, size_t from, size_t end);
size_t skip_leading_space(const uint8_t* text, size_t pos, size_t n);

// A disallowed special token found in a text: its content and the byte
// offset where it starts.
struct FoundSpecialToken {
  std::string_view content;
  size_t offset = 0;
};

// The disallowed special tokens of one choice.
class DisallowedTokens {
public:
  DisallowedTokens() = default;
  explicit DisallowedTokens(std::vector<std::string> contents);

  bool empty() const { return !automaton_; }
  // The first disallowed token in `text` (the longest of those starting
  // there), if any.
  std::optional<FoundSpecialToken> find(std::string_view text) const;
  // find(text) as an error (disallowed_token_error), the offset counted from
  // `base`, the text's position in its document.
  std::optional<Error> check(std::string_view text, std::string_view where = {},
                             size_t base = 0) const;

private:
  std::vector<std::string> contents_;
  std::shared_ptr<const AhoCorasick> automaton_;
};

// ValueError "<where>disallowed special token "<|endoftext|>" at byte 12",
// `where` being such as "document 3: ".
Error disallowed_token_error(std::string_view where, std::string_view content, size_t offset);

// The settings made for the requests seen so far, the most recently used
// kSettingsKept of them, so a request costs its names' comparison once its
// setting is made. Thread-safe: an engine's copies share one, and any thread
// may ask. Per process (a child forked while a thread held the lock starts
// with none kept).
template <class Setting> class SpecialSettingCache {
public:
  static constexpr size_t kSettingsKept = 16;

  // The setting of `request` (normalized), made by make(request) ->
  // Result<Setting> the first time and again once it has been dropped. A
  // failure is returned and not kept.
  template <class Make>
  Result<std::shared_ptr<const Setting>> get(const SpecialTokenRequest& request, Make&& make) {
    Kept& here = kept_.get([] { return Kept(); });
    std::lock_guard lock(here.mutex);
    auto& kept = here.settings;
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->first == request) {
        std::rotate(kept.begin(), it, it + 1); // most recent first
        return kept.front().second;
      }
    }
    Result<Setting> made = make(request);
    if (!made) return fail(std::move(made.error()));
    auto setting = std::make_shared<const Setting>(std::move(*made));
    if (kept.size() == kSettingsKept) kept.pop_back();
    kept.insert(kept.begin(), {request, setting});
    return setting;
  }

private:
  struct Kept {
    std::mutex mutex;
    std::vector<std::pair<SpecialTokenRequest, std::shared_ptr<const Setting>>> settings;
  };
  PerProcess<Kept> kept_;
};

} // namespace tessark::bpe
