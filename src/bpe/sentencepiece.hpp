// The SentencePiece-style BPE engine: a character-level vocabulary whose word
// starts are marked with U+2581 ("▁"), byte tokens "<0xHH>" for characters the
// vocabulary lacks, ranked merges, a list of normalizer steps, the Metaspace
// step and added tokens matched on raw or on normalized text.
//
// A loader decides the model (`SentencePieceParts`); building the engine from
// it derives the lookup tables, so an engine is always ready to encode. The
// engine is immutable once built; everything an encode call mutates lives in
// an `SpEncodeContext`, so one engine serves any number of threads, each with
// its own context.
//
// Encoding a document: raw added tokens are cut out first; each remaining
// segment is normalized, normalized added tokens are cut out of it, Metaspace
// turns spaces into "▁" and prepends one, and the result is split into pieces
// at places no merge can cross (before a "▁", before punctuation that no token
// joins to the preceding byte), and further wherever no merge joins the
// bytes either side (code's newlines and tabs, digits: byte-fallback and
// single-character tokens that no merge takes). Each piece is merged with
// `bpe_merge` behind a cache. Common configurations (Metaspace alone, a lone space-to-"▁"
// replacement, the Prepend-plus-Replace pair) take a shortcut that never
// builds the normalized text: spaces count as "▁" while splitting and while
// building symbols, and the prepended "▁" is a flag on the first piece.
#pragma once

#include "bpe/cache.hpp"
#include "bpe/model.hpp"
#include "bpe/post_processor.hpp"
#include "bpe/precompiled.hpp"
#include "bpe/special_tokens.hpp"
#include "util/aho_corasick.hpp"
#include "util/open_table.hpp"

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessark::bpe {

// U+2581 in UTF-8.
inline constexpr std::string_view kMetaspace = "\xE2\x96\x81";

namespace step {
// Prepends `text` to a non-empty string.
struct Prepend {
  std::string text;
};
// Replaces every non-overlapping occurrence of `pattern`, left to right.
struct ReplaceLiteral {
  std::string pattern;
  std::string content;
};
// Replaces every run of two or more spaces (0x20) by `content`.
struct CollapseSpaces {
  std::string content;
};
// Removes leading and/or trailing White_Space characters.
struct Strip {
  bool left = true;
  bool right = true;
};
struct Precompiled {
  std::shared_ptr<const PrecompiledCharsmap> charsmap;
};
} // namespace step

using NormalizerStep = std::variant<step::Prepend, step::ReplaceLiteral, step::CollapseSpaces,
                                    step::Strip, step::Precompiled>;

enum class PrependScheme : uint8_t { Never, Always, First };

struct MetaspaceConfig {
  bool present = false;
  bool split = true;
  PrependScheme prepend_scheme = PrependScheme::Always;
};

enum class SplitMode : uint8_t {
  AfterRuns = 0,   // a piece starts at a "▁" that follows something other than "▁"
  EveryMarker = 1, // a piece starts at every "▁"
  NoSplit = 2,     // the whole segment is merged at once, without the cache
};

// When the shortcut prepends a "▁" to a segment ("marked": it starts with a
// space or "▁"). `General` takes no shortcut.
enum class FastMode : uint8_t {
  General,
  PrependNever,
  PrependAlways,
  PrependUnlessMarked,
  PrependFirstUnlessMarked,
};

struct SplitChar {
  uint8_t byte = 0;
  // Bytes p such that no vocabulary entry holds p directly followed by `byte`.
  std::array<uint64_t, 4> safe_predecessors{};
  bool safe_after(uint8_t p) const { return safe_predecessors[p >> 6] >> (p & 63) & 1; }
};

struct SpAddedToken {
  std::string content; // raw, or passed through the normalizer steps
  TokenId id = 0;
  bool lstrip = false;
  bool rstrip = false;
  // Special tokens are the ones allowed_special and disallowed_special name
  // (special_tokens.hpp), by `given`: the content as the file gives it (for
  // a raw token, empty: the content itself).
  bool special = true;
  std::string given;

  std::string_view name() const { return given.empty() ? content : given; }
};

// The added tokens one encode call matches (raw ones in the document,
// normalized ones in each normalized segment).
using SpAddedTokenMatch = AddedTokenMatch;

// The mutable side of encoding: the pretoken cache (id arena, short and long
// maps) with a direct-mapped table of 2^16 short keys in front of it, and
// scratch buffers. One thread at a time. (The table had 2^20 slots, 24 MiB:
// fresh memory that a first pass touches all over, its first touches about
// 40% of a fresh tokenizer's time over its first 2 MB of text; at 2^16
// slots, 1.5 MiB, Llama-2's first pass over 2 MB of each corpus file runs 1.7
// to 1.9 times as fast, and over whole files 1.25 to 1.35 times.)
class SpEncodeContext {
public:
  static constexpr size_t kDirectBits = 16;
  static constexpr size_t kDirectSlots = size_t(1) << kDirectBits;

  // Allocates 1.5 MiB of zeroed memory; throws std::bad_alloc when it cannot.
  SpEncodeContext();
  SpEncodeContext(SpEncodeContext&&) noexcept = default;
  SpEncodeContext& operator=(SpEncodeContext&&) noexcept = default;

  static size_t direct_index(const ShortKey& k) {
    return size_t(((k.w0 ^ k.w1) * 0x9E3779B97F4A7C15ULL) >> (64 - kDirectBits));
  }

  const PretokenCache& cache() const { return cache_; }
  // Test hook: a cache whose arena starts over past `limit` ids.
  void set_cache_arena_limit(uint64_t limit) {
    cache_ = PretokenCache(limit);
    clear_direct();
  }

private:
  friend class SentencePieceBPE;
  struct FreeDeleter {
    void operator()(void* p) const;
  };

  void clear_direct();

  PretokenCache cache_;
  std::unique_ptr<ShortKey[], FreeDeleter> direct_keys_;
  std::unique_ptr<CacheSlot[], FreeDeleter> direct_slots_;
  std::vector<TokenId> symbols_;
  MergeWorkspace workspace_;
  std::string key_;
  std::string normalized_;
  std::string scratch_;
  std::string metaspaced_;
};

struct CharKeyPolicy {
  static uint64_t hash(uint64_t key) { return hash_u64(key); }
  static uint64_t empty_key() { return ~uint64_t(0); }
  static bool is_empty(uint64_t key) { return key == ~uint64_t(0); }
};

// Everything a loader decides about a model.
struct SentencePieceParts {
  Vocab vocab;
  TokenIds token_ids;
  RankedMergeMap merges;
  // kNoToken where absent.
  std::array<TokenId, 256> byte_fallback_ids{};
  std::array<TokenId, 128> ascii_ids{};
  std::vector<TokenId> space_ids;
  std::vector<NormalizerStep> normalizer_steps;
  MetaspaceConfig metaspace;
  SplitMode split_mode = SplitMode::AfterRuns;
  std::vector<SplitChar> split_chars;
  FastMode fast_mode = FastMode::General;
  std::vector<SpAddedToken> raw_added_tokens;
  std::vector<SpAddedToken> normalized_added_tokens;
  // The special tokens put around a document when a call asks for them.
  PostProcessor post_processor;
};

// The normalizer steps applied to `text`, in order.
std::string normalized_text(std::span<const NormalizerStep> steps, std::string_view text);

class SentencePieceBPE {
public:
  // Takes the parts and derives the lookup tables from them: the ids of
  // single-character tokens by code point, the split class of every byte and
  // the automata of both added-token lists.
  explicit SentencePieceBPE(SentencePieceParts parts);

  const SentencePieceParts& parts() const { return parts_; }
  const PostProcessor& post_processor() const { return parts_.post_processor; }

  // Appends the ids of one document (valid UTF-8) to `out`, every added
  // token matched.
  void encode_document(SpEncodeContext& ctx, std::string_view text,
                       std::vector<TokenId>& out) const {
    encode_document(ctx, text, all_added_, out);
  }
  // The same with only the added tokens of `matched` matched.
  void encode_document(SpEncodeContext& ctx, std::string_view text,
                       const SpAddedTokenMatch& matched, std::vector<TokenId>& out) const;
  // Every added token, the match encode_document makes by default.
  const SpAddedTokenMatch& all_added_tokens() const { return all_added_; }

  // What a request of allowed_special / disallowed_special names makes.
  struct Specials {
    SpAddedTokenMatch matched;
    DisallowedTokens disallowed;
  };
  // The Specials of `request`, made once per distinct request and kept.
  // ValueError for a name that is not a special token. Disallowed normalized
  // tokens are looked for as the file gives them, in the raw text.
  Result<std::shared_ptr<const Specials>> specials_for(const SpecialTokenRequest& request) const;
  // Text already in normalized form: no added tokens, no normalizer steps, no
  // Metaspace; split at "▁" and merged as `encode_document` would.
  void encode_no_normalize(SpEncodeContext& ctx, std::string_view text,
                           std::vector<TokenId>& out) const;

  // The normalizer steps applied to `text`, in order.
  std::string normalize(std::string_view text) const {
    return normalized_text(parts_.normalizer_steps, text);
  }

  // The text of the ids (valid UTF-8), as tokenizers decodes them: tokens'
  // "▁" turned into spaces, each run of byte tokens read as UTF-8 (one U+FFFD
  // per byte of a run that is not valid UTF-8), and one leading space removed
  // when a "▁" is prepended while encoding. An id naming no token (past the
  // vocabulary or in a gap of it) is an error (check_token_ids).
  Result<std::string> decode(std::span<const TokenId> ids) const;

  size_t vocab_size() const { return parts_.vocab.size(); }
  size_t merges_count() const { return parts_.merges.size(); }
  // Look-ups: the bytes of a token, the token spelled by some bytes (the
  // vocabulary's reverse map, then the added tokens), and the added tokens,
  // raw and normalized, as (vocabulary bytes, id) in ascending id order.
  std::optional<std::string_view> token_bytes(TokenId id) const {
    return bpe::token_bytes(parts_.vocab, id);
  }
  std::optional<TokenId> token_id(std::string_view bytes) const;
  std::vector<NamedToken> special_tokens() const;
  // (id, bytes) of every non-empty vocabulary entry, ascending ids.
  std::vector<std::pair<TokenId, std::string_view>> vocab_entries() const;
  // (left bytes, right bytes) of every merge, ascending rank.
  std::vector<std::pair<std::string_view, std::string_view>> merge_list() const;

private:
  // Split classes of bytes: kSplitNone, kSplitLeadE2 (may start "▁"),
  // kSplitSpace, or kSplitPunct + i for split_chars[i].
  static constexpr uint8_t kSplitNone = 0, kSplitLeadE2 = 1, kSplitSpace = 2, kSplitPunct = 3;

  void encode_segment(SpEncodeContext& ctx, const uint8_t* s, size_t n, bool first,
                      const AddedTokenSubset& normalized, std::vector<TokenId>& out) const;
  void encode_segment_fast(SpEncodeContext& ctx, const uint8_t* s, size_t n, bool first,
                           std::vector<TokenId>& out) const;
  void encode_subsegment(SpEncodeContext& ctx, const uint8_t* s, size_t n, bool first,
                         std::vector<TokenId>& out) const;
  void encode_normalized(SpEncodeContext& ctx, const uint8_t* s, size_t n, bool cache_spaces,
                         std::vector<TokenId>& out) const;
  template <bool SpaceMarks, class F> void split_pieces(const uint8_t* s, size_t n, F&& f) const;
  // f(a, b) for the parts of s[start, end) cut where no merge joins.
  template <bool SpaceMarks, class F>
  void cut_at_junctions(const uint8_t* s, size_t start, size_t end, F&& f) const;
  // The symbols of a piece merged, in place.
  void merge(SpEncodeContext& ctx, std::vector<TokenId>& symbols) const;
  template <bool SpaceMarks>
  void encode_piece(SpEncodeContext& ctx, const uint8_t* p, size_t m, bool prepend,
                    std::vector<TokenId>& out) const;
  template <bool SpaceMarks>
  void build_symbols(const uint8_t* p, size_t m, bool prepend, std::vector<TokenId>& sym) const;
  void apply_steps(SpEncodeContext& ctx, const uint8_t* s, size_t n) const;
  Result<Specials> make_specials(const SpecialTokenRequest& request) const;

  SentencePieceParts parts_;
  // Derived from parts_ by the constructor.
  // Code point -> id of the token spelling that one character (2 to 4 bytes).
  OpenTable<uint64_t, TokenId, CharKeyPolicy> char_ids_;
  std::array<uint8_t, 256> split_class_{};
  // The merges again, in the table the byte-level engine merges with.
  MergeMap merge_map_;
  // Where some merge joins two tokens: the last byte of the left one and the
  // first of the right one (a space standing for "▁" as its bytes). Cutting
  // a piece elsewhere changes no ids; `cut_junctions_` is false when it
  // could (a byte without a fallback token drops out of the symbols, and
  // its neighbours then meet).
  std::bitset<size_t(1) << 16> junctions_;
  bool cut_junctions_ = false;
  SpAddedTokenMatch all_added_;
  std::shared_ptr<SpecialSettingCache<Specials>> specials_;
};

} // namespace tessark::bpe
