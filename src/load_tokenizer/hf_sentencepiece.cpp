/*
 * Turns a parsed tokenizer.json whose model sets byte_fallback into a SentencePieceBPE.
 * build_sentencepiece fills one SentencePieceParts in stages, and later stages read what earlier
 * ones stored: the decoder check and the added tokens need the normalizer steps, the split mode
 * needs the vocabulary with added tokens in it, and the fast mode needs the split mode. The
 * helpers before it either translate one JSON section into engine settings or derive a shortcut
 * from the parts gathered so far. A type or value the translators do not recognise ends the build
 * with an error.
 */
#include "load_tokenizer/hf_sentencepiece.hpp"

#include "bpe/precompiled.hpp"
#include "load_tokenizer/hf_bpe_model.hpp"
#include "load_tokenizer/hf_post_processor.hpp"
#include "pretokenize/unicode.hpp"
#include "util/base64.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <bitset>
#include <cstdio>

namespace tessark::hf {
namespace {

using bpe::kNoToken;
using bpe::TokenId;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two uppercase digits with zero padding, so 10 gives "<0x0A>". The byte fallback table is looked
// up by this exact spelling.
std::string byte_token_name(uint8_t b) {
  char name[8];
  std::snprintf(name, sizeof name, "<0x%02X>", unsigned(b));
  return name;
}

// Appends to `out` and recurses into a Sequence, so nested Sequences end up as one flat list in
// document order; an empty Sequence adds nothing. After a failure `out` may still hold the steps
// of earlier members, so the caller must discard it.
Result<void> translate_normalizer(const NormalizerJson& n, std::vector<bpe::NormalizerStep>& out) {
  if (n.type == "Sequence") {
    for (const NormalizerJson& member : n.normalizers) {
      if (auto r = translate_normalizer(member, out); !r) return r;
    }
    return {};
  }
  if (n.type == "Prepend") {
    if (!n.prepend) return fail("Prepend normalizer without a `prepend` string");
    out.push_back(bpe::step::Prepend{*n.prepend});
    return {};
  }
  if (n.type == "Replace") {
    if (!n.content) return fail("Replace normalizer without a `content` string");
    if (!n.pattern || (!n.pattern->string && !n.pattern->regex))
      return fail("Replace normalizer without a pattern");
    if (n.pattern->string) {
      out.push_back(bpe::step::ReplaceLiteral{*n.pattern->string, *n.content});
      return {};
    }
    // The regex is compared as text, not by meaning: an equivalent spelling such as "  +" is
    // refused too. It matches runs of two or more spaces and leaves a single space alone.
    if (*n.pattern->regex != " {2,}")
      return fail("Unsupported Replace normalizer regex: " + *n.pattern->regex +
                  " (only \" {2,}\" is supported)");
    out.push_back(bpe::step::CollapseSpaces{*n.content});
    return {};
  }
  if (n.type == "Strip") {
    // A side the JSON leaves out counts as stripped.
    out.push_back(bpe::step::Strip{n.strip_left.value_or(true), n.strip_right.value_or(true)});
    return {};
  }
  if (n.type == "Precompiled") {
    if (!n.precompiled_charsmap)
      return fail("Precompiled normalizer without a `precompiled_charsmap`");
    auto blob = base64_decode(*n.precompiled_charsmap);
    if (!blob) {
      return fail(
          Error("Failed to base64-decode precompiled_charsmap").caused_by(std::move(blob.error())));
    }
    auto map = bpe::PrecompiledCharsmap::parse(*blob);
    if (!map) return fail("Failed to parse precompiled_charsmap: " + map.error().message());
    // The map is held through a shared pointer to const, so copies of the step share one parsed
    // table.
    out.push_back(
        bpe::step::Precompiled{std::make_shared<const bpe::PrecompiledCharsmap>(std::move(*map))});
    return {};
  }
  return fail("Unsupported normalizer type for SentencePiece tokenizers: " + n.type);
}

Result<bpe::MetaspaceConfig> translate_metaspace(const PreTokenizerJson& p) {
  // An absent replacement passes as "▁"; only a different one that is stated is refused.
  if (p.replacement && *p.replacement != bpe::kMetaspace)
    return fail("Unsupported Metaspace replacement: Some(" + quoted(*p.replacement) +
                ") (expected \"▁\")");
  bpe::MetaspaceConfig config;
  config.present = true;
  config.split = p.split.value_or(true);
  if (p.prepend_scheme) {
    if (*p.prepend_scheme == "never") {
      config.prepend_scheme = bpe::PrependScheme::Never;
    } else if (*p.prepend_scheme == "always") {
      config.prepend_scheme = bpe::PrependScheme::Always;
    } else if (*p.prepend_scheme == "first") {
      config.prepend_scheme = bpe::PrependScheme::First;
    } else {
      return fail("Unsupported Metaspace prepend_scheme: " + *p.prepend_scheme);
    }
  } else {
    // add_prefix_space counts only when prepend_scheme is absent. False alone gives Never, false
    // beside "first" still gives First, and with neither member the scheme is Always.
    config.prepend_scheme =
        p.add_prefix_space.value_or(true) ? bpe::PrependScheme::Always : bpe::PrependScheme::Never;
  }
  return config;
}

// Whether decoding removes one leading space: a "▁" is prepended when
// encoding (SentencePieceBPE::decode says the same).
bool decodes_with_strip(const bpe::SentencePieceParts& m) {
  // A Metaspace decides alone, and First counts as prepending just as Always does. Normalizer
  // steps are consulted only when there is no Metaspace.
  if (m.metaspace.present) return m.metaspace.prepend_scheme != bpe::PrependScheme::Never;
  return std::ranges::any_of(m.normalizer_steps, [](const bpe::NormalizerStep& step) {
    return std::holds_alternative<bpe::step::Prepend>(step);
  });
}

std::string decoder_text(const DecoderJson& d) {
  if (d.type != "Sequence") return d.type;
  std::string out = "Sequence [";
  for (size_t i = 0; i < d.decoders.size(); ++i)
    out += (i ? ", " : "") + decoder_text(d.decoders[i]);
  return out + "]";
}

// The decoder must decode as SentencePieceBPE::decode does: "▁" as a space,
// runs of byte tokens as UTF-8, and one leading space removed when encoding
// prepends a "▁" (`strip`).
Result<void> check_decoder(const DecoderJson& decoder, bool strip) {
  const std::vector<DecoderJson>& steps = decoder.decoders;
  // The bounds test lets the checks below name steps 0 to 3 before the length is known: a Sequence
  // that is too short yields false instead of a read past its end.
  const auto is = [&](size_t i, std::string_view type) {
    return i < steps.size() && steps[i].type == type;
  };
  const bool replaces = is(0, "Replace") && steps[0].pattern &&
                        steps[0].pattern->string == std::string(bpe::kMetaspace) &&
                        !steps[0].pattern->regex && steps[0].content == " ";
  // One space off the front and none off the end: start must be 1, and stop 0 or absent.
  const bool strips = is(3, "Strip") && steps[3].content == " " && steps[3].start == 1 &&
                      steps[3].stop.value_or(0) == 0;
  // The length must match exactly, so a Strip step that encoding does not call for is refused just
  // as a missing one is. Without `strip` the three steps Replace, ByteFallback, Fuse are the whole
  // Sequence.
  const bool same = decoder.type == "Sequence" && replaces && is(1, "ByteFallback") &&
                    is(2, "Fuse") && steps.size() == (strip ? 4u : 3u) && (!strip || strips);
  if (same) return {};
  return fail("decoder " + decoder_text(decoder) +
              " is not supported: a byte_fallback model decodes as the Sequence [Replace "
              "\"\u2581\" with \" \", ByteFallback, Fuse" +
              (strip ? ", Strip one leading \" \"]" : "]") + " (what its normalizer and " +
              "pre_tokenizer call for)");
}

bpe::FastMode mode_for_scheme(bpe::PrependScheme scheme) {
  switch (scheme) {
  case bpe::PrependScheme::Never: return bpe::FastMode::PrependNever;
  case bpe::PrependScheme::Always: return bpe::FastMode::PrependUnlessMarked;
  case bpe::PrependScheme::First: return bpe::FastMode::PrependFirstUnlessMarked;
  }
  return bpe::FastMode::General;
}

bool is_space_to_metaspace(const bpe::NormalizerStep& step) {
  const auto* r = std::get_if<bpe::step::ReplaceLiteral>(&step);
  return r && r->pattern == " " && r->content == bpe::kMetaspace;
}

// Picks a specialised mode for the few normalizer and Metaspace combinations recognised below, and
// General for the rest. It reads split_mode and normalized_added_tokens, so both must be final
// before the call.
bpe::FastMode choose_fast_mode(const bpe::SentencePieceParts& m) {
  if (!m.normalized_added_tokens.empty() || m.split_mode == bpe::SplitMode::NoSplit)
    return bpe::FastMode::General;
  const auto& steps = m.normalizer_steps;
  if (m.metaspace.present && steps.empty()) return mode_for_scheme(m.metaspace.prepend_scheme);
  if (steps.size() == 1 && is_space_to_metaspace(steps[0]))
    return m.metaspace.present ? mode_for_scheme(m.metaspace.prepend_scheme)
                               : bpe::FastMode::PrependNever;
  // Order matters here: Prepend "▁" must come first and the space replacement second. The same two
  // steps reversed fall through to General.
  if (steps.size() == 2 && is_space_to_metaspace(steps[1])) {
    const auto* prepend = std::get_if<bpe::step::Prepend>(&steps[0]);
    if (prepend && prepend->text == bpe::kMetaspace && (!m.metaspace.present || !m.metaspace.split))
      return bpe::FastMode::PrependAlways;
  }
  return bpe::FastMode::General;
}

// Whether some valid UTF-8 entry has a "▁" directly after a character other
// than "▁"; then a piece may not start at such a "▁".
bool vocab_joins_after_marker(const bpe::Vocab& vocab) {
  for (const bpe::SharedBytes& entry : vocab) {
    const std::string_view s = entry.view();
    // "▁" takes three bytes, so one that follows another character needs an entry of at least
    // four.
    if (s.size() < 4) continue;
    // The search starts at byte 1 because a "▁" at the very front has no character before it.
    // Running it before the UTF-8 check spares entries without such a marker the decoding loop.
    size_t at = s.find(bpe::kMetaspace, 1);
    if (at == std::string_view::npos) continue;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    bool valid = true;
    for (size_t i = 0; i < s.size() && valid;) {
      const pretok::DecodedChar c = pretok::decode_char(p, s.size(), i);
      valid = c.cp != pretok::kInvalidCodePoint;
      i += c.len;
    }
    if (!valid) continue;
    // Steps from marker to marker and looks at the three bytes before each. In "▁▁a▁b" the marker
    // at 3 follows another "▁" and is passed over; the one at 7 follows "a", so the answer is
    // true.
    for (; at != std::string_view::npos; at = s.find(bpe::kMetaspace, at + 3)) {
      if (at > 0 && !(at >= 3 && s.substr(at - 3, 3) == bpe::kMetaspace)) return true;
    }
  }
  return false;
}

// A byte pair that occurs inside no vocabulary entry cannot lie within one token, so a cut between
// its two bytes splits no token. This records, for each punctuation byte, which preceding bytes
// form such a pair. An entry "a." for example removes "a" from the safe predecessors of ".".
void compute_split_chars(bpe::SentencePieceParts& m) {
  static constexpr char kPunct[] = {'.', ',', '"', ')', ';', ':', '!', '?'};
  std::array<std::bitset<256>, 8> joined; // joined[k][p]: some entry holds p then kPunct[k]
  std::array<int, 256> which;
  which.fill(-1);
  for (size_t k = 0; k < std::size(kPunct); ++k) which[uint8_t(kPunct[k])] = int(k);
  for (const bpe::SharedBytes& entry : m.vocab) {
    const std::string_view s = entry.view();
    for (size_t i = 1; i < s.size(); ++i) {
      const int k = which[uint8_t(s[i])];
      if (k >= 0) joined[size_t(k)].set(uint8_t(s[i - 1]));
    }
  }
  m.split_chars.clear();
  for (size_t k = 0; k < std::size(kPunct); ++k) {
    // With all 256 predecessors seen there is no safe place to cut before this character, so it
    // gets no record.
    if (joined[k].all()) continue;
    bpe::SplitChar sc;
    sc.byte = uint8_t(kPunct[k]);
    // The 256 flags are packed into 64-bit words: predecessor 97 ("a") is bit 33 of word 1, as 97
    // >> 6 is 1 and 97 & 63 is 33.
    for (unsigned p = 0; p < 256; ++p)
      if (!joined[k].test(p)) sc.safe_predecessors[p >> 6] |= uint64_t(1) << (p & 63);
    m.split_chars.push_back(sc);
  }
}

} // namespace

// The size test comes first because it makes the fixed indexes valid. "<0x1f>" gives digits 1 and
// 15, and 1 << 4 | 15 is 31.
std::optional<uint8_t> byte_token_value(std::string_view token) {
  if (token.size() != 6 || token[0] != '<' || token[1] != '0' || token[2] != 'x' || token[5] != '>')
    return std::nullopt;
  const int hi = hex_digit(token[3]), lo = hex_digit(token[4]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return uint8_t(hi << 4 | lo);
}

// A byte token yields exactly one byte, so "<0x00>" becomes a single NUL and not an empty string.
// From 0x80 up, the result is not valid UTF-8 by itself.
std::string sentencepiece_token_bytes(std::string_view token) {
  if (auto b = byte_token_value(token)) return std::string(1, char(*b));
  return std::string(token);
}

Result<bpe::SentencePieceBPE> build_sentencepiece(const TokenizerJson& json) {
  const Model& model = json.model;
  if (!model.byte_fallback) return fail("Only byte_fallback tokenizers are supported");
  const VocabIds ids = vocab_ids(model);
  if (auto checked = check_model_members(json, ids); !checked)
    return fail(std::move(checked.error()));
  // Encoding cuts a segment into pieces no merge crosses, so a whole piece
  // is not the word tokenizers would look up first.
  if (model.ignore_merges)
    return fail("model.ignore_merges true is not supported for byte_fallback models");

  bpe::SentencePieceParts m;

  // Vocabulary: byte tokens first, so that an ordinary token with the same
  // bytes wins the reverse map.
  size_t size = 1;
  // Sized by the largest id, not the number of tokens; ids no token uses stay as empty entries.
  // The id is widened before 1 is added so that the sum cannot wrap at 32 bits.
  for (const auto& [token, id] : model.vocab) size = std::max(size, size_t(id) + 1);
  m.vocab.assign(size, bpe::SharedBytes());
  m.token_ids.reserve(model.vocab.size());
  // Kept by spelled name because token_ids is keyed by bytes, where an ordinary token can replace
  // a byte token's entry.
  boost::unordered_flat_map<std::string, TokenId> byte_token_names;
  for (const auto& [token, id] : model.vocab) {
    const auto b = byte_token_value(token);
    if (!b) continue;
    byte_token_names.insert_or_assign(token, id);
    const std::string bytes(1, char(*b));
    m.vocab[id] = bpe::SharedBytes(bytes);
    m.token_ids.insert_or_assign(bytes, id);
  }
  // If "<0x41>" has id 68 and "A" has id 300, this pass turns token_ids["A"] from 68 into 300,
  // while the fallback table filled below still gets 68 for byte 0x41.
  for (const auto& [token, id] : model.vocab) {
    if (byte_token_value(token)) continue;
    m.vocab[id] = bpe::SharedBytes(token);
    m.token_ids.insert_or_assign(token, id);
  }

  m.byte_fallback_ids.fill(kNoToken);
  bool any_byte_token = false;
  // Bytes without a token keep kNoToken. A partial set is accepted; only a vocabulary with none of
  // the 256 names is refused.
  for (unsigned b = 0; b < 256; ++b) {
    auto it = byte_token_names.find(byte_token_name(uint8_t(b)));
    if (it == byte_token_names.end()) continue;
    m.byte_fallback_ids[b] = it->second;
    any_byte_token = true;
  }
  if (!any_byte_token) return fail("byte_fallback is set but the vocab has no <0xHH> byte tokens");

  auto rules = merges_in_priority_order(model, ids);
  if (!rules) return fail(std::move(rules.error()));
  m.merges.reserve(rules->size());
  // The position in the list becomes the rank, so the order merges_in_priority_order returned must
  // not be disturbed.
  for (size_t rank = 0; rank < rules->size(); ++rank) {
    const bpe::MergeRule& rule = (*rules)[rank];
    m.merges.insert(rule.left, rule.right, bpe::RankedMerge{rule.merged, uint32_t(rank)});
  }

  if (json.normalizer) {
    if (auto r = translate_normalizer(*json.normalizer, m.normalizer_steps); !r)
      return fail(std::move(r.error()));
  }

  if (json.pre_tokenizer) {
    const PreTokenizerJson& p = *json.pre_tokenizer;
    const PreTokenizerJson* metaspace = nullptr;
    if (p.type == "Metaspace") {
      metaspace = &p;
    } else if (p.type == "Sequence" && p.pretokenizers.size() == 1 &&
               p.pretokenizers[0].type == "Metaspace") {
      metaspace = &p.pretokenizers[0];
    }
    if (!metaspace)
      return fail("Unsupported pre_tokenizer type for SentencePiece tokenizers: " + p.type);
    auto config = translate_metaspace(*metaspace);
    if (!config) return fail(std::move(config.error()));
    m.metaspace = *config;
  }

  // Runs after the normalizer and pre_tokenizer are translated, since decodes_with_strip reads
  // both results.
  if (json.decoder) {
    if (auto checked = check_decoder(*json.decoder, decodes_with_strip(m)); !checked)
      return fail(std::move(checked.error()));
  }

  // An added token may lie past the model's vocabulary, which then grows, or fill an empty slot; a
  // slot the model already filled keeps its bytes. token_ids is left alone, so added tokens are
  // not found through it.
  for (const AddedToken& token : json.added_tokens) {
    if (token.id >= m.vocab.size()) m.vocab.resize(size_t(token.id) + 1);
    if (m.vocab[token.id].empty()) m.vocab[token.id] = bpe::SharedBytes(token.content);
    if (token.normalized) {
      // A normalized token is stored as the normalizer steps would leave it, with the original
      // content kept in the last field. The steps must therefore be complete by now.
      m.normalized_added_tokens.push_back({bpe::normalized_text(m.normalizer_steps, token.content),
                                           token.id, token.lstrip, token.rstrip, token.special,
                                           token.content});
    } else {
      m.raw_added_tokens.push_back(
          {token.content, token.id, token.lstrip, token.rstrip, token.special, {}});
    }
  }

  // Comes after the loop above so that the size passed on covers the ids of added tokens.
  auto post = post_processor_of(json.post_processor, m.vocab.size());
  if (!post) return fail(std::move(post.error()));
  m.post_processor = std::move(*post);

  // The space marker is one id when the vocabulary has it as a token. Otherwise it is spelled by
  // the byte tokens of its three UTF-8 bytes, and a byte without a token is left out.
  if (auto it = m.token_ids.find(std::string(bpe::kMetaspace)); it != m.token_ids.end()) {
    m.space_ids = {it->second};
  } else {
    for (const uint8_t b : bpe::kMetaspace)
      if (m.byte_fallback_ids[b] != kNoToken) m.space_ids.push_back(m.byte_fallback_ids[b]);
  }
  // A token for the character itself is preferred over its byte token; with neither, the entry is
  // kNoToken.
  for (unsigned c = 0; c < 128; ++c) {
    auto it = m.token_ids.find(std::string(1, char(c)));
    m.ascii_ids[c] = it != m.token_ids.end() ? it->second : m.byte_fallback_ids[c];
  }

  if (m.metaspace.present && m.metaspace.split) {
    m.split_mode = bpe::SplitMode::EveryMarker;
  } else {
    m.split_mode =
        vocab_joins_after_marker(m.vocab) ? bpe::SplitMode::NoSplit : bpe::SplitMode::AfterRuns;
  }
  // choose_fast_mode tests split_mode, so this must follow the block above.
  m.fast_mode = choose_fast_mode(m);
  if (m.split_mode != bpe::SplitMode::NoSplit) compute_split_chars(m);
  return bpe::SentencePieceBPE(std::move(m));
}

} // namespace tessark::hf
