/*
 * Turns text into token ids by cutting it at added tokens, splitting what lies between into pieces
 * and merging the symbols of each piece, and turns ids back into text. encode_document cuts out
 * the raw added tokens; encode_segment then either takes a shortcut on the unchanged text or
 * normalizes, cuts again and replaces spaces. Both routes end in encode_piece, which asks the
 * caches before it merges. The engine's tables are built once in its constructor, while the
 * buffers and caches an encode writes to belong to the SpEncodeContext, whose buffers are
 * overwritten from one segment to the next.
 */
#include "bpe/sentencepiece.hpp"

#include "pretokenize/unicode.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace tessark::bpe {
namespace {

using pretok::decode_char;
using pretok::kInvalidCodePoint;

// Needs all three bytes, so a marker cut short by the end of the text does not count.
bool starts_with_metaspace(const uint8_t* s, size_t n) {
  return n >= 3 && s[0] == 0xE2 && s[1] == 0x96 && s[2] == 0x81;
}

void append_ids(std::vector<TokenId>& out, const uint32_t* ids, uint32_t count) {
  if (count == 1) {
    out.push_back(ids[0]);
  } else {
    out.insert(out.end(), ids, ids + count);
  }
}

// `in` and `out` must be different strings, because `out` is cleared before `in` is read. Matches
// are taken from the left without overlap: "aaa" with "aa" replaced by "b" gives "ba".
void replace_literal(const std::string& in, std::string& out, std::string_view pattern,
                     std::string_view content) {
  out.clear();
  if (pattern.empty()) {
    // An empty pattern occurs at every character boundary, both ends included.
    const auto* s = reinterpret_cast<const uint8_t*>(in.data());
    out += content;
    for (size_t i = 0; i < in.size();) {
      const size_t len = decode_char(s, in.size(), i).len;
      out.append(in, i, len);
      out += content;
      i += len;
    }
    return;
  }
  size_t p = 0;
  for (;;) {
    const size_t hit = in.find(pattern, p);
    if (hit == std::string::npos) break;
    out.append(in, p, hit - p);
    out += content;
    // The search goes on in `in` behind the match, so inserted content is never matched again.
    p = hit + pattern.size();
  }
  out.append(in, p, std::string::npos);
}

// A run of two or more spaces becomes one `content`, and a single space is copied as it is: with
// "_" as content, "a   b c" becomes "a_b c".
void collapse_spaces(const std::string& in, std::string& out, std::string_view content) {
  out.clear();
  size_t i = 0;
  const size_t n = in.size();
  while (i < n) {
    if (in[i] == ' ' && i + 1 < n && in[i + 1] == ' ') {
      size_t j = i + 2;
      while (j < n && in[j] == ' ') ++j;
      out += content;
      i = j;
    } else {
      out += in[i++];
    }
  }
}

void strip_white_space(std::string& text, bool left, bool right) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  const size_t start = left ? skip_leading_space(s, 0, n) : 0;
  const size_t end = right ? trim_trailing_space(s, start, n) : n;
  if (start == 0 && end == n) return;
  // The tail goes first, since erasing the front would shift the position `end` refers to.
  text.erase(end);
  text.erase(0, start);
}

} // namespace

// ---------------------------------------------------------------------------
// Encode context

void SpEncodeContext::FreeDeleter::operator()(void* p) const { std::free(p); }

// Either allocation may fail alone; the throw then lets the members release the one that
// succeeded.
SpEncodeContext::SpEncodeContext()
    : direct_keys_(static_cast<ShortKey*>(std::calloc(kDirectSlots, sizeof(ShortKey)))),
      direct_slots_(static_cast<CacheSlot*>(std::calloc(kDirectSlots, sizeof(CacheSlot)))) {
  if (!direct_keys_ || !direct_slots_) throw std::bad_alloc();
}

// Only the keys are zeroed. The slots may keep old values because encode_piece reads a slot only
// after its key has matched.
void SpEncodeContext::clear_direct() {
  std::memset(static_cast<void*>(direct_keys_.get()), 0, kDirectSlots * sizeof(ShortKey));
}

// ---------------------------------------------------------------------------
// Model

namespace {

// Keeps the order of `tokens`, so a position in the result is also an index into that vector. The
// views point into the tokens, which must outlive them.
std::vector<std::string_view> contents_of(const std::vector<SpAddedToken>& tokens) {
  std::vector<std::string_view> contents;
  contents.reserve(tokens.size());
  for (const SpAddedToken& t : tokens) contents.push_back(t.content);
  return contents;
}

} // namespace

// Only built from parts: an engine without its lookup tables cannot exist.
static_assert(!std::is_default_constructible_v<SentencePieceBPE>);

SentencePieceBPE::SentencePieceBPE(SentencePieceParts parts) : parts_(std::move(parts)) {
  for (const auto& [bytes, id] : parts_.token_ids) {
    // A UTF-8 character outside ASCII takes 2 to 4 bytes. ASCII needs no entry here, as
    // build_symbols reads it from ascii_ids.
    if (bytes.size() < 2 || bytes.size() > 4) continue;
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const pretok::DecodedChar c = decode_char(s, bytes.size(), 0);
    // The token must be exactly one character: "éé" has 4 bytes but its first character takes 2,
    // so it is passed over.
    if (c.cp == kInvalidCodePoint || c.len != bytes.size()) continue;
    char_ids_.insert_or_assign(c.cp, id);
  }
  // The fill must come first, as the entries below overwrite it. A split char's class is
  // kSplitPunct plus its index, which split_pieces subtracts again to find its entry.
  split_class_.fill(kSplitNone);
  split_class_[0xE2] = kSplitLeadE2;
  split_class_[' '] = kSplitSpace;
  for (size_t i = 0; i < parts_.split_chars.size(); ++i)
    split_class_[parts_.split_chars[i].byte] = uint8_t(kSplitPunct + i);
  std::vector<std::pair<uint32_t, MergeRule>> ranked;
  ranked.reserve(parts_.merges.size());
  // build_symbols drops a byte that has no fallback id, which makes the symbols around it
  // neighbours that may merge. The bytes in the text would not show that junction, so cutting by
  // byte pairs is allowed only when every byte has an id.
  cut_junctions_ = std::none_of(parts_.byte_fallback_ids.begin(), parts_.byte_fallback_ids.end(),
                                [](TokenId id) { return id == kNoToken; });
  parts_.merges.for_each([&](TokenId left, TokenId right, const RankedMerge& m) {
    ranked.push_back({m.rank, {left, right, m.merged}});
    const std::string_view l = parts_.vocab[left].view(), r = parts_.vocab[right].view();
    // An empty token has no first or last byte to record, so cutting is turned off altogether. The
    // rule itself is already in `ranked` and still applies.
    if (l.empty() || r.empty()) {
      cut_junctions_ = false;
      return;
    }
    // The index is the left token's last byte times 256 plus the right token's first byte: "a"
    // joined with "b" sets bit 0x6162.
    junctions_.set(size_t(uint8_t(l.back())) << 8 | uint8_t(r.front()));
  });
  // for_each need not visit merges by rank, and in_priority_order takes the priority from the
  // position in the list, so the rules are sorted before the ranks are dropped.
  std::sort(ranked.begin(), ranked.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<MergeRule> rules;
  rules.reserve(ranked.size());
  for (const auto& [rank, rule] : ranked) rules.push_back(rule);
  merge_map_ = MergeMap::in_priority_order(rules);
  all_added_ = {AddedTokenSubset::all(contents_of(parts_.raw_added_tokens)),
                AddedTokenSubset::all(contents_of(parts_.normalized_added_tokens))};
  specials_ = std::make_shared<SpecialSettingCache<Specials>>();
}

// Asks the shared cache under the normalized form of the request and passes make_specials as the
// way to build an entry.
Result<std::shared_ptr<const SentencePieceBPE::Specials>>
SentencePieceBPE::specials_for(const SpecialTokenRequest& request) const {
  return specials_->get(request.normalized(),
                        [this](const SpecialTokenRequest& r) { return make_specials(r); });
}

// The choice runs over the raw tokens, then the normalized ones.
Result<SentencePieceBPE::Specials>
SentencePieceBPE::make_specials(const SpecialTokenRequest& request) const {
  const std::vector<SpAddedToken>& raw = parts_.raw_added_tokens;
  const std::vector<SpAddedToken>& normalized = parts_.normalized_added_tokens;
  std::vector<AddedTokenEntry> entries;
  for (const auto* list : {&raw, &normalized}) {
    for (const SpAddedToken& t : *list) entries.push_back({t.name(), t.special});
  }
  auto choice = choose_special_tokens(entries, request);
  if (!choice) return fail(std::move(choice.error()));
  std::vector<uint32_t> raw_matched, normalized_matched;
  for (const uint32_t i : choice->matched) {
    // Indexes count through both lists in a row. With 3 raw tokens, index 2 is the last raw token
    // and index 4 is normalized token 1.
    if (i < raw.size()) {
      raw_matched.push_back(i);
    } else {
      normalized_matched.push_back(uint32_t(i - raw.size()));
    }
  }
  // The refused names are copied into strings of their own, since `entries` ends with this call.
  std::vector<std::string> refused;
  for (const uint32_t i : choice->disallowed) refused.emplace_back(entries[i].name);
  return Specials{{AddedTokenSubset::of(contents_of(raw), raw_matched),
                   AddedTokenSubset::of(contents_of(normalized), normalized_matched)},
                  DisallowedTokens(std::move(refused))};
}

// Applies the steps in order to `current`, using `other` as the second buffer.
static void apply_normalizer_steps(std::span<const NormalizerStep> steps, std::string& current,
                                   std::string& other) {
  // Each step works on the result of the one before, so their order matters. A step that writes to
  // `other` swaps the buffers afterwards, which leaves the result in `current` whatever the step.
  for (const NormalizerStep& step : steps) {
    std::visit(
        [&](const auto& st) {
          using T = std::decay_t<decltype(st)>;
          if constexpr (std::is_same_v<T, step::Prepend>) {
            // Empty text stays empty and gets no prefix.
            if (!current.empty()) current.insert(0, st.text);
          } else if constexpr (std::is_same_v<T, step::ReplaceLiteral>) {
            // An empty literal matches nothing (as tokenizers 1.x reads it).
            if (st.pattern.empty() || current.find(st.pattern) == std::string::npos) return;
            replace_literal(current, other, st.pattern, st.content);
            current.swap(other);
          } else if constexpr (std::is_same_v<T, step::CollapseSpaces>) {
            if (current.find("  ") == std::string::npos) return;
            collapse_spaces(current, other, st.content);
            current.swap(other);
          } else if constexpr (std::is_same_v<T, step::Strip>) {
            strip_white_space(current, st.left, st.right);
          } else {
            // normalize appends to its output, so whatever an earlier step left in the buffer has
            // to go first.
            other.clear();
            st.charsmap->normalize(current, other);
            current.swap(other);
          }
        },
        step);
  }
}

// Runs the same steps as apply_steps but with two local buffers, so it needs no encode context.
std::string normalized_text(std::span<const NormalizerStep> steps, std::string_view text) {
  std::string current(text), other;
  apply_normalizer_steps(steps, current, other);
  return current;
}

// Leaves the result in ctx.normalized_; ctx.scratch_ holds nothing of use afterwards.
void SentencePieceBPE::apply_steps(SpEncodeContext& ctx, const uint8_t* s, size_t n) const {
  ctx.normalized_.assign(reinterpret_cast<const char*>(s), n);
  apply_normalizer_steps(parts_.normalizer_steps, ctx.normalized_, ctx.scratch_);
}

void SentencePieceBPE::encode_document(SpEncodeContext& ctx, std::string_view text,
                                       const SpAddedTokenMatch& matched,
                                       std::vector<TokenId>& out) const {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t p = 0;
  bool first = true;
  if (matched.raw.automaton) {
    while (p < n) {
      const auto match = matched.raw.automaton->find(s, n, p);
      if (!match) break;
      const SpAddedToken& token = parts_.raw_added_tokens[matched.raw.entries[match->pattern]];
      // A token with lstrip also takes the white space before it. The trim starts from `p`, the
      // end of the previous match, so it works only on text not yet encoded.
      const size_t end = token.lstrip ? trim_trailing_space(s, p, match->start) : match->start;
      if (end > p) encode_segment(ctx, s + p, end - p, first, matched.normalized, out);
      // Any added token ends the document's start, even one at offset 0: in "<s>b", with "<s>" a
      // raw token, "b" is encoded with `first` false and gets no marker under a scheme that
      // prepends only to the first segment.
      first = false;
      out.push_back(token.id);
      p = token.rstrip ? skip_leading_space(s, match->end, n) : match->end;
    }
  }
  if (p < n) encode_segment(ctx, s + p, n - p, first, matched.normalized, out);
}

void SentencePieceBPE::encode_segment(SpEncodeContext& ctx, const uint8_t* s, size_t n, bool first,
                                      const AddedTokenSubset& normalized,
                                      std::vector<TokenId>& out) const {
  // The shortcut modes read the text as it came and treat spaces as markers on the fly, so neither
  // the normalizer steps nor `normalized` are used on this path.
  if (parts_.fast_mode != FastMode::General) {
    encode_segment_fast(ctx, s, n, first, out);
    return;
  }
  apply_steps(ctx, s, n);
  // The sub-segments are encoded from other buffers, so the normalized text
  // stays put while the added tokens are cut out of it.
  const std::string& norm = ctx.normalized_;
  const auto* t = reinterpret_cast<const uint8_t*>(norm.data());
  const size_t len = norm.size();
  size_t p = 0;
  if (normalized.automaton) {
    while (p < len) {
      const auto match = normalized.automaton->find(t, len, p);
      if (!match) break;
      const SpAddedToken& token =
          parts_.normalized_added_tokens[normalized.entries[match->pattern]];
      const size_t end = token.lstrip ? trim_trailing_space(t, p, match->start) : match->start;
      // The stretch may be empty here, for instance between two adjacent tokens; encode_subsegment
      // returns at once for it.
      encode_subsegment(ctx, t + p, end - p, first, out);
      first = false;
      out.push_back(token.id);
      p = token.rstrip ? skip_leading_space(t, match->end, len) : match->end;
    }
  }
  encode_subsegment(ctx, t + p, len - p, first, out);
}

void SentencePieceBPE::encode_subsegment(SpEncodeContext& ctx, const uint8_t* s, size_t n,
                                         bool first, std::vector<TokenId>& out) const {
  if (n == 0) return;
  if (parts_.metaspace.present) {
    std::string& m = ctx.metaspaced_;
    m.clear();
    // Under First, only the text before any added token, raw or normalized, gets a marker; `first`
    // carries that through both levels of cutting.
    const bool prepend = parts_.metaspace.prepend_scheme == PrependScheme::Always ||
                         (parts_.metaspace.prepend_scheme == PrependScheme::First && first);
    // After replacement the text starts with "▁" when it starts with a space.
    if (prepend && s[0] != ' ' && !starts_with_metaspace(s, n)) m += kMetaspace;
    // With a marker prepended, "hi yo" becomes "▁hi▁yo"; " hi" becomes "▁hi", as its own space
    // already supplies the marker.
    for (size_t i = 0; i < n; ++i) {
      if (s[i] == ' ') {
        m += kMetaspace;
      } else {
        m += char(s[i]);
      }
    }
    // From here the input lies in ctx.metaspaced_, so that buffer must stay unchanged until
    // encode_normalized returns.
    s = reinterpret_cast<const uint8_t*>(m.data());
    n = m.size();
  }
  encode_normalized(ctx, s, n, true, out);
}

void SentencePieceBPE::encode_normalized(SpEncodeContext& ctx, const uint8_t* s, size_t n,
                                         bool cache_spaces, std::vector<TokenId>& out) const {
  if (n == 0) return;
  const auto piece = [&](size_t a, size_t b) {
    const uint8_t* p = s + a;
    const size_t m = b - a;
    // In the shortcut modes a cached space means "▁"; a literal space of
    // normalized text must not share those entries.
    if (!cache_spaces && std::memchr(p, ' ', m)) {
      // The piece is built and merged without reading or writing the cache, and each space takes
      // its own ASCII id instead of the marker's ids.
      build_symbols<false>(p, m, false, ctx.symbols_);
      merge(ctx, ctx.symbols_);
      out.insert(out.end(), ctx.symbols_.begin(), ctx.symbols_.end());
      return;
    }
    encode_piece<false>(ctx, p, m, false, out);
  };
  // Without splits at markers the segment is one piece, cut only where no
  // merge joins.
  if (parts_.split_mode == SplitMode::NoSplit) {
    cut_at_junctions<false>(s, 0, n, piece);
    return;
  }
  split_pieces<false>(s, n, piece);
}

// Merges in place: the callers read the final ids from `symbols` afterwards.
void SentencePieceBPE::merge(SpEncodeContext& ctx, std::vector<TokenId>& symbols) const {
  bpe_merge(merge_map_, symbols, ctx.workspace_);
}

void SentencePieceBPE::encode_segment_fast(SpEncodeContext& ctx, const uint8_t* s, size_t n,
                                           bool first, std::vector<TokenId>& out) const {
  if (n == 0) return;
  // Both spellings of a marker count, because a space stands for "▁" on this path. For " hi",
  // PrependAlways yields two markers and PrependUnlessMarked one.
  const bool marked = s[0] == ' ' || starts_with_metaspace(s, n);
  bool prepend = false;
  switch (parts_.fast_mode) {
  case FastMode::PrependAlways: prepend = true; break;
  case FastMode::PrependUnlessMarked: prepend = !marked; break;
  case FastMode::PrependFirstUnlessMarked: prepend = first && !marked; break;
  default: break;
  }
  split_pieces<true>(s, n, [&](size_t a, size_t b) {
    encode_piece<true>(ctx, s + a, b - a, prepend, out);
    // The prefix belongs to the first piece only; the pieces after it continue the same text.
    prepend = false;
  });
}

void SentencePieceBPE::encode_no_normalize(SpEncodeContext& ctx, std::string_view text,
                                           std::vector<TokenId>& out) const {
  // In General mode a space means a plain space on every route, so such pieces may be cached. In
  // the other modes the flag is false and keeps them apart from entries where a space means "▁".
  encode_normalized(ctx, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                    parts_.fast_mode == FastMode::General, out);
}

// Splits at markers ("▁", and spaces when SpaceMarks) and before split chars
// whose preceding byte is safe. Boundaries are placed only where no token
// spans them, so merging the pieces one by one equals merging the whole.
template <bool SpaceMarks, class F>
void SentencePieceBPE::split_pieces(const uint8_t* s, size_t n, F&& f) const {
  // For "a  b" with spaces as markers, EveryMarker gives "a", " ", " b", while the other setting
  // cuts only before a run and gives "a", "  b". Junction cuts may then divide these further.
  const bool every_marker = parts_.split_mode == SplitMode::EveryMarker;
  const auto emit = [&](size_t a, size_t b) { cut_at_junctions<SpaceMarks>(s, a, b, f); };
  size_t start = 0;
  bool after_marker = false;
  size_t i = 0;
  while (i < n) {
    const uint8_t cls = split_class_[s[i]];
    if (cls == kSplitNone || (!SpaceMarks && cls == kSplitSpace)) {
      after_marker = false;
      ++i;
      continue;
    }
    size_t len = 1;
    if (cls == kSplitLeadE2) {
      // E2 also begins many other characters. Without the two bytes that complete "▁" it is passed
      // as an ordinary byte and ends a run of markers.
      if (!(i + 2 < n && s[i + 1] == 0x96 && s[i + 2] == 0x81)) {
        after_marker = false;
        ++i;
        continue;
      }
      len = 3;
    } else if (cls >= kSplitPunct) {
      // At the start of a piece there is nothing to cut off, and the test also keeps s[i - 1]
      // within the text.
      if (i > start) {
        uint8_t before = s[i - 1];
        // The safety test looks at the last byte of the preceding symbol, and for a space standing
        // for "▁" that is 0x81.
        if (SpaceMarks && before == ' ') before = 0x81;
        if (parts_.split_chars[cls - kSplitPunct].safe_after(before)) {
          emit(start, i);
          start = i;
        }
      }
      after_marker = false;
      ++i;
      continue;
    }
    // A marker at i.
    if (i != start && (every_marker || !after_marker)) {
      emit(start, i);
      start = i;
    }
    after_marker = true;
    i += len;
  }
  // Emits what follows the last cut; empty text gives no piece at all.
  if (start < n) emit(start, n);
}

// A point before a character whose bytes either side no merge joins (the
// last byte of a left token, the first of a right one) is never crossed:
// the first symbol to span it would have been made by a merge joining there.
template <bool SpaceMarks, class F>
void SentencePieceBPE::cut_at_junctions(const uint8_t* s, size_t start, size_t end, F&& f) const {
  if (cut_junctions_) {
    // Starting one past `start` keeps every piece cut here non-empty. If the only merge joins "a"
    // and "b", "abc" is cut into "ab" and "c".
    for (size_t i = start + 1; i < end; ++i) {
      uint8_t right = s[i];
      // Continuation bytes are skipped, so a cut never falls inside a character.
      if ((right & 0xC0) == 0x80) continue;
      uint8_t left = s[i - 1];
      if constexpr (SpaceMarks) {
        // A space stands for "▁" (E2 96 81).
        if (left == ' ') left = 0x81;
        if (right == ' ') right = 0xE2;
      }
      if (junctions_[size_t(left) << 8 | right]) continue;
      f(start, i);
      start = i;
    }
  }
  f(start, end);
}

// Symbols are the starting tokens for merging: one per known character, otherwise one per byte.
// Bytes for which no id exists add nothing, so the result may be empty even for a non-empty piece.
template <bool SpaceMarks>
void SentencePieceBPE::build_symbols(const uint8_t* p, size_t m, bool prepend,
                                     std::vector<TokenId>& sym) const {
  sym.clear();
  if (prepend) sym.insert(sym.end(), parts_.space_ids.begin(), parts_.space_ids.end());
  size_t i = 0;
  while (i < m) {
    const uint8_t b = p[i];
    if (b < 0x80) {
      if (SpaceMarks && b == ' ') {
        // The marker may take several ids, so the whole list is inserted and not a single token.
        sym.insert(sym.end(), parts_.space_ids.begin(), parts_.space_ids.end());
      } else if (parts_.ascii_ids[b] != kNoToken) {
        sym.push_back(parts_.ascii_ids[b]);
      }
      ++i;
      continue;
    }
    const pretok::DecodedChar c = decode_char(p, m, i);
    // Bytes that do not decode have no character to look up and go straight to the byte ids below.
    if (c.cp != kInvalidCodePoint) {
      if (const TokenId* id = char_ids_.find(c.cp)) {
        sym.push_back(*id);
        i += c.len;
        continue;
      }
    }
    // A character unknown to the vocabulary is spelled by its bytes: "é" gives the ids for C3 and
    // A9.
    for (size_t k = 0; k < c.len; ++k) {
      const TokenId fb = parts_.byte_fallback_ids[p[i + k]];
      if (fb != kNoToken) sym.push_back(fb);
    }
    i += c.len;
  }
}

// The hot path: a piece of up to 15 key bytes is usually answered by the
// direct-mapped table (one multiply, one shift, a 16-byte compare); then the
// short map, whose hit is copied into the direct slot; longer keys use the
// long map. A miss merges and records the ids in the arena.
template <bool SpaceMarks>
void SentencePieceBPE::encode_piece(SpEncodeContext& ctx, const uint8_t* p, size_t m, bool prepend,
                                    std::vector<TokenId>& out) const {
  // The prefix counts as one byte, a space, in the key. "hi" with a prefix and " hi" without one
  // thus share an entry, which is right because build_symbols gives both the same symbols in the
  // shortcut modes.
  const size_t key_len = m + (prepend ? 1 : 0);
  const uint8_t* key = p;
  uint8_t buffer[16];
  if (prepend) {
    if (key_len <= kShortKeyMax) {
      std::memset(buffer, 0, sizeof buffer);
      buffer[0] = ' ';
      std::memcpy(buffer + 1, p, m);
      key = buffer;
    } else {
      // `key` points into ctx.key_ from here on, so that string must not change before the store
      // below is done.
      ctx.key_.assign(1, ' ');
      ctx.key_.append(reinterpret_cast<const char*>(p), m);
      key = reinterpret_cast<const uint8_t*>(ctx.key_.data());
    }
  }
  PretokenCache& cache = ctx.cache_;
  size_t direct = 0;
  ShortKey short_key{};
  if (key_len <= kShortKeyMax) {
    short_key = make_short_key(key, key_len);
    direct = SpEncodeContext::direct_index(short_key);
    if (ctx.direct_keys_[direct] == short_key) {
      // The slot only says where the ids are; the ids themselves are read from the cache's arena,
      // so a direct entry is valid only as long as that arena is.
      const CacheSlot slot = ctx.direct_slots_[direct];
      append_ids(out, cache.ids(slot), slot.count);
      return;
    }
  }
  // Hashed once for the lookup and, after a miss, the store.
  const PretokenCache::Key cache_key = PretokenCache::key(key, key_len);
  if (const CacheSlot* slot = cache.find(cache_key)) {
    if (key_len <= kShortKeyMax) {
      ctx.direct_keys_[direct] = short_key;
      ctx.direct_slots_[direct] = *slot;
    }
    append_ids(out, cache.ids(*slot), slot->count);
    return;
  }
  std::vector<TokenId>& sym = ctx.symbols_;
  build_symbols<SpaceMarks>(p, m, prepend, sym);
  merge(ctx, sym);
  // The ids go out from `sym` before the store, so the result does not depend on whether the cache
  // takes the piece.
  out.insert(out.end(), sym.begin(), sym.end());
  // Read before the store, so that a restart during it shows as a changed count.
  const uint64_t starts = cache.starts();
  const std::optional<CacheSlot> slot = cache.store(cache_key, sym);
  // A cache that started over leaves every direct slot pointing into the old
  // arena.
  if (cache.starts() != starts) ctx.clear_direct();
  // This has to follow the clearing above, which would otherwise wipe the new key. When nothing
  // was stored there is no slot to record.
  if (slot && key_len <= kShortKeyMax) {
    ctx.direct_keys_[direct] = short_key;
    ctx.direct_slots_[direct] = *slot;
  }
}

// The text goes as tokenizers' decoders for these models build it: a token's
// own text with every "▁" made a space; a run of byte tokens joined and read
// as UTF-8, one U+FFFD per byte when the run is not valid UTF-8 (a "▁" spelled
// by byte tokens stays); then one leading space less when a "▁" is prepended
// while encoding.
Result<std::string> SentencePieceBPE::decode(std::span<const TokenId> ids) const {
  // All ids are checked before any text is built, so the loop can index the vocabulary directly
  // and a bad id yields no partial text.
  if (Result<void> checked = check_token_ids(ids, parts_.vocab); !checked)
    return fail(checked.error());
  std::string out, run, text;
  auto end_run = [&] {
    if (utf8::is_valid(reinterpret_cast<const uint8_t*>(run.data()), run.size())) {
      out += run;
    } else {
      // C3 followed by A9 reads as "é", but C3 alone gives one U+FFFD and E4 BD gives two. An
      // empty run adds nothing on either branch.
      for (size_t k = 0; k < run.size(); ++k) out += "\xEF\xBF\xBD"; // U+FFFD
    }
    run.clear();
  };
  for (const TokenId id : ids) {
    const std::string_view token = parts_.vocab[id].view();
    // One byte of text is not enough: the id must also be that byte's fallback id. A one-byte
    // token with another id is ordinary text and ends the run.
    if (token.size() == 1 && parts_.byte_fallback_ids[uint8_t(token[0])] == id) {
      run += token;
      continue;
    }
    // The pending bytes come before this token in the text, so they are written first.
    end_run();
    text.clear();
    utf8::append_lossy(token, text);
    for (size_t i = 0; i < text.size();) {
      if (text.compare(i, 3, kMetaspace) == 0) {
        out += ' ';
        i += 3;
      } else {
        out += text[i++];
      }
    }
  }
  // Ids that end with byte tokens leave a run that no later token has closed.
  end_run();
  bool strip_one = false;
  if (parts_.metaspace.present) {
    strip_one = parts_.metaspace.prepend_scheme != PrependScheme::Never;
  } else {
    for (const NormalizerStep& step : parts_.normalizer_steps)
      strip_one = strip_one || std::holds_alternative<step::Prepend>(step);
  }
  // Only one space goes: "▁hi" becomes "hi", while "▁▁hi" keeps one leading space.
  if (strip_one && !out.empty() && out[0] == ' ') out.erase(0, 1);
  return out;
}

// special_tokens() builds and sorts a new list on each call, so this costs more than a single map
// lookup.
std::optional<TokenId> SentencePieceBPE::token_id(std::string_view bytes) const {
  return find_token(parts_.token_ids, special_tokens(), bytes);
}

// Lists every added token, whether or not its `special` flag is set. The stable sort keeps raw
// before normalized tokens where ids are equal.
std::vector<NamedToken> SentencePieceBPE::special_tokens() const {
  std::vector<NamedToken> tokens;
  for (const auto* list : {&parts_.raw_added_tokens, &parts_.normalized_added_tokens})
    for (const SpAddedToken& t : *list) tokens.emplace_back(parts_.vocab[t.id].view(), t.id);
  std::stable_sort(tokens.begin(), tokens.end(),
                   [](const NamedToken& a, const NamedToken& b) { return a.second < b.second; });
  return tokens;
}

// Goes up by id and leaves out ids whose entry is empty, so the result may be shorter than the
// vocabulary. The views point into the engine's own tokens.
std::vector<std::pair<TokenId, std::string_view>> SentencePieceBPE::vocab_entries() const {
  std::vector<std::pair<TokenId, std::string_view>> entries;
  entries.reserve(parts_.vocab.size());
  for (size_t id = 0; id < parts_.vocab.size(); ++id)
    if (!parts_.vocab[id].empty()) entries.emplace_back(TokenId(id), parts_.vocab[id].view());
  return entries;
}

// Rebuilds the merges in rank order as pairs of token texts, the reverse of what the constructor
// does with them.
std::vector<std::pair<std::string_view, std::string_view>> SentencePieceBPE::merge_list() const {
  std::vector<std::pair<uint32_t, uint64_t>> ranked;
  ranked.reserve(parts_.merges.size());
  parts_.merges.for_each([&](TokenId left, TokenId right, const RankedMerge& m) {
    ranked.emplace_back(m.rank, pair_key(left, right));
  });
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::pair<std::string_view, std::string_view>> out;
  out.reserve(ranked.size());
  for (const auto& [rank, key] : ranked) {
    // The left id sits in the upper 32 bits of the key and the right id in the lower 32, which the
    // narrowing cast keeps.
    const TokenId left = TokenId(key >> 32), right = TokenId(key);
    out.emplace_back(parts_.vocab[left].view(), parts_.vocab[right].view());
  }
  return out;
}

} // namespace tessark::bpe
