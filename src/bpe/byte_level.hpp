// The byte-level BPE engine: one loaded model (vocabulary, merges, byte
// remapping, added tokens, pretokenizer kind, NFC flag) plus the mutable state
// that makes repeated encoding fast (pretoken cache, id arena, scratch). One
// thread at a time; parallel encoders each use a worker copy.
#pragma once

#include "bpe/backtrack_merge.hpp"
#include "bpe/cache.hpp"
#include "bpe/model.hpp"
#include "bpe/post_processor.hpp"
#include "bpe/shared_cache.hpp"
#include "bpe/special_tokens.hpp"
#include "pretokenize/pieces.hpp"
#include "pretokenize/regex_split.hpp"
#include "pretokenize/split_patterns.hpp"
#include "util/aho_corasick.hpp"
#include "util/error.hpp"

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

struct AddedToken {
  SharedBytes content;
  TokenId id = 0;
  // Special tokens are the ones allowed_special and disallowed_special name
  // (special_tokens.hpp); the others are matched whatever a call asks.
  bool special = true;
  // A match takes the White_Space before it (lstrip) or after it (rstrip)
  // along, as a tokenizer.json's flags of those names ask.
  bool lstrip = false;
  bool rstrip = false;
  // Matched in the text between the other added tokens after normalization
  // (content normalized too), rather than in the text as given.
  bool normalized = false;
};

// Everything a loader hands over to build a tokenizer directly.
struct TokenizerParts {
  Vocab vocab;
  TokenIds token_ids;
  MergeMap merges;
  std::optional<ByteRemapping> byte_remapping;
  pretok::PretokenizerKind pretokenizer_kind = pretok::PretokenizerKind::R50k;
  // The compiled pattern of the Regex kind (set exactly when it is the kind).
  std::shared_ptr<const pretok::RegexSplit> regex_split;
  bool normalize_nfc = false;
  std::vector<AddedToken> added_tokens;
  // When set, a pretoken found in this map becomes that single id without
  // merging (models whose vocabulary holds tokens their merges never build).
  std::shared_ptr<const TokenIds> whole_pretoken_ids;
  // A space goes in front of every stretch of text between added tokens
  // that does not start with one (ByteLevel's add_prefix_space).
  bool add_prefix_space = false;
  // The special tokens put around a document when a call asks for them.
  PostProcessor post_processor;
};

class Tokenizer {
public:
  // From the tokens of a rank file (entry i = the token of rank i, empty
  // for a missing rank): merges derived from the ranks, the given
  // pretokenizer, no NFC, no added tokens.
  static Result<Tokenizer>
  from_ranks(std::vector<std::string> ranks,
             pretok::PretokenizerKind kind = pretok::PretokenizerKind::R50k);
  static Result<Tokenizer>
  from_ranks(Vocab vocab, pretok::PretokenizerKind kind = pretok::PretokenizerKind::R50k);
  // From a loader's parts, as given; the added-token automaton is built here.
  static Tokenizer from_parts(TokenizerParts parts);

  Tokenizer(Tokenizer&&) noexcept = default;
  Tokenizer& operator=(Tokenizer&&) noexcept = default;
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Registers special tokens (a vocabulary entry is filled only when its id
  // has no bytes yet) and rebuilds the automaton.
  // Fails only for the id 0xFFFFFFFF, which never names a token.
  Result<void> add_special_tokens(std::span<const std::pair<std::string, TokenId>> tokens);
  Result<void> add_special_token(std::string_view content, TokenId id);

  // Appends the ids of one document to `out`, every added token matched.
  // Never fails.
  void encode_document(std::string_view text, std::vector<TokenId>& out) {
    encode_document(text, all_added_, out);
  }
  // The same with only the added tokens of `matched` (subsets of
  // added_tokens(): the raw ones matched in the text, then the normalized
  // ones in each stretch between them, once normalized) matched.
  void encode_document(std::string_view text, const AddedTokenMatch& matched,
                       std::vector<TokenId>& out);

  // What a request of allowed_special / disallowed_special names makes: the
  // added tokens matched and the special tokens refused.
  struct Specials {
    AddedTokenMatch matched;
    DisallowedTokens disallowed;
  };
  // The Specials of `request`, made once per distinct request and kept
  // (shared by worker copies). ValueError for a name that is not a special
  // token.
  Result<std::shared_ptr<const Specials>> specials_for(const SpecialTokenRequest& request) const;

  // Same model (vocabulary entries and automaton shared), empty caches.
  Tokenizer worker_copy() const;

  // The bytes of the ids, in order; an id naming no token (at or past
  // vocab_size(), or in a gap of the vocabulary) is an error.
  Result<std::string> decode(std::span<const TokenId> ids) const;

  size_t vocab_size() const { return vocab_->size(); }
  size_t merges_count() const { return merges_->size(); }
  const Vocab& vocab() const { return *vocab_; }
  const MergeMap& merges() const { return *merges_; }
  const TokenIds& token_ids() const { return *token_ids_; }
  const std::optional<ByteRemapping>& byte_remapping() const { return byte_remapping_; }
  const std::vector<AddedToken>& added_tokens() const { return added_tokens_; }
  // Every added token, the match encode_document makes by default.
  const AddedTokenMatch& all_added_tokens() const { return all_added_; }
  pretok::PretokenizerKind pretokenizer_kind() const { return kind_; }
  // The compiled split of the Regex kind; null for the other kinds.
  const std::shared_ptr<const pretok::RegexSplit>& regex_split() const { return regex_; }
  pretok::Split split() const { return {kind_, regex_}; }
  // Makes `split` the pretokenizer (the Regex kind).
  void set_regex_split(std::shared_ptr<const pretok::RegexSplit> split) {
    kind_ = pretok::PretokenizerKind::Regex;
    regex_ = std::move(split);
    scan_failure_ = std::make_shared<ScanFailure>();
  }
  // The first failure of a scan by this tokenizer or a worker copy since the
  // last call (the regex engine gave up on a text: its pieces from there on
  // are not the pattern's, so the ids are not to be used), or nothing.
  std::optional<Error> take_scan_error() const;
  bool normalize_nfc() const { return normalize_nfc_; }
  bool add_prefix_space() const { return add_prefix_space_; }
  const PostProcessor& post_processor() const { return *post_processor_; }
  const std::shared_ptr<const TokenIds>& whole_pretoken_ids() const { return whole_pretoken_ids_; }
  const PretokenCache& cache() const { return cache_; }
  // The caches worker copies share: of short pretokens, and of long ones.
  const SharedPretokenCache& shared_cache() const { return shared_->short_keys; }
  const SharedPretokenCache& shared_long_cache() const { return shared_->long_keys; }

  // Look-ups: the bytes of a token, the token spelled by some bytes (the
  // vocabulary's reverse map, then the added tokens), and the added tokens
  // (content, id) in ascending id order.
  std::optional<std::string_view> token_bytes(TokenId id) const {
    return bpe::token_bytes(*vocab_, id);
  }
  std::optional<TokenId> token_id(std::string_view bytes) const;
  std::vector<NamedToken> special_tokens() const;

  // (id, bytes) of every non-empty vocabulary entry, ascending ids.
  std::vector<std::pair<TokenId, std::string_view>> vocab_entries() const;
  // (left bytes, right bytes) of every merge, in priority order.
  std::vector<std::pair<std::string_view, std::string_view>> merge_list() const;

  // Test hook: caches that run out, own ones whose arena starts over past
  // `limit` ids and shared ones of a single table of 2^shared_bits slots
  // (this copy only; worker copies made later share it).
  void set_cache_limits(uint64_t limit, unsigned shared_bits) {
    cache_ = PretokenCache(limit);
    token_part_cache_ = PretokenCache(limit);
    shared_ = std::make_shared<SharedCaches>(shared_bits, shared_bits, shared_bits);
    short_use_ = {};
    long_use_ = {};
  }

private:
  Tokenizer() = default;
  void rebuild_automaton(std::vector<AddedToken> entries);
  void build_merge_tables();
  // Makes the shared caches, the short one holding the tokens of up to 15
  // bytes for which merges_whole(id, bytes) holds.
  template <class MergesWhole> void seed_short_cache(const MergesWhole& merges_whole);
  std::vector<std::string_view> added_contents() const;
  // The match of the entries `indices` of added_tokens_.
  AddedTokenMatch match_of(std::span<const uint32_t> indices) const;
  Result<Specials> make_specials(const SpecialTokenRequest& request) const;
  // A stretch of text between raw added tokens: normalized, then cut at the
  // normalized added tokens of `normalized`.
  void encode_stretch(const uint8_t* text, size_t length, const AddedTokenSubset& normalized,
                      std::vector<TokenId>& out);
  // Passes a failure of the last regex scan on to scan_failure_.
  [[gnu::noinline]] void keep_scan_failure();
  // Text between added tokens: pretokenized and merged.
  void encode_segment(const uint8_t* text, size_t length, std::vector<TokenId>& out);
  [[gnu::noinline]] void encode_regex_segment(const uint8_t* text, size_t length,
                                              std::vector<TokenId>& out);
  // The ids of the pieces of `text` that scan(take) gives take(ByteSpan), in
  // order.
  template <class Scan>
  void encode_pieces(const uint8_t* text, std::vector<TokenId>& out, Scan&& scan);
  void encode_pretoken(const PretokenCache::Key& key, std::vector<TokenId>& out);
  // Appends the ids of an entry of `cache`.
  static void append_slot(const PretokenCache& cache, const CacheSlot& slot,
                          std::vector<TokenId>& out);
  // Appends the cached ids of the key's bytes and returns true, or returns false.
  bool append_cached(const PretokenCache::Key& key, std::vector<TokenId>& out);
  bool append_cached_short(const PretokenCache::ShortLookup& l, std::vector<TokenId>& out);
  // The same from cache_ alone (short pretokens the shared cache had no room for).
  bool append_own_short(const PretokenCache::ShortLookup& l, std::vector<TokenId>& out);
  // Caches the ids of the key's bytes: in the shared cache while it takes
  // entries and the pretoken is not too long for it, else in cache_.
  void remember(const PretokenCache::Key& key, std::span<const TokenId> ids);
  // `key` is the one that missed: its hash serves the stores.
  [[gnu::noinline]] void encode_miss(const PretokenCache::Key& key, std::vector<TokenId>& out);
  void encode_whole_token(const PretokenCache::Key& key, TokenId id, std::vector<TokenId>& out);
  void encode_part(const uint8_t* p, size_t m, std::vector<TokenId>& out);
  // Merges the bytes of whole-pretoken token `id` into symbols_ and caches
  // the merge: with the pretokens when it is the token, else for parts only.
  void merge_whole_token(const PretokenCache::Key& key, TokenId id);
  // Merges bytes p[0, m) into symbols_.
  void merge_bytes(const uint8_t* p, size_t m);
  // The NFC form of a segment in nfc_text_, or false when it is used as is.
  bool normalize_segment(const uint8_t* text, size_t length);

  // Model. The tables are shared with worker copies rather than copied: a
  // copy of a large vocabulary's tables cost each worker milliseconds at its
  // first chunk, and two copies of the merge table compete for the cache
  // that merging is bound by. add_special_tokens copies the vocabulary and
  // the reverse map first when they are shared.
  std::shared_ptr<Vocab> vocab_;
  std::shared_ptr<const MergeMap> merges_;
  std::shared_ptr<TokenIds> token_ids_;
  std::optional<ByteRemapping> byte_remapping_;
  std::vector<AddedToken> added_tokens_;
  // What the normalized added tokens are matched as (their content in NFC
  // when the text is normalized), index for index with added_tokens_; the
  // raw ones' entries are empty.
  std::vector<std::string> normalized_contents_;
  AddedTokenMatch all_added_;
  std::shared_ptr<SpecialSettingCache<Specials>> specials_;
  pretok::PretokenizerKind kind_ = pretok::PretokenizerKind::R50k;
  std::shared_ptr<const pretok::RegexSplit> regex_;
  // Where the copies of a tokenizer of the Regex kind leave a failed scan.
  struct ScanFailure {
    std::mutex mutex;
    std::optional<Error> error;
  };
  std::shared_ptr<ScanFailure> scan_failure_;
  bool normalize_nfc_ = false;
  bool add_prefix_space_ = false;
  std::shared_ptr<const PostProcessor> post_processor_ = std::make_shared<const PostProcessor>();
  std::shared_ptr<const TokenIds> whole_pretoken_ids_;
  // The merges that ever apply (merges_ itself unless some never do), the
  // index in front of them and the walk over them (when the merges allow
  // it): made once by build_merge_tables, shared by worker copies.
  std::shared_ptr<const MergeMap> applied_merges_;
  std::shared_ptr<const MergeIndex> merge_index_;
  std::shared_ptr<const BacktrackMerge> walk_;
  // Pretokens' ids, shared by worker copies (thread-safe): short and long
  // ones in caches of their own (long ones, mostly met once, would crowd the
  // table that nearly every lookup goes to).
  struct SharedCaches {
    explicit SharedCaches(unsigned short_first_bits = SharedPretokenCache::kFirstBits,
                          unsigned long_first_bits = SharedPretokenCache::kFirstBits,
                          unsigned last_bits = SharedPretokenCache::kLastBits)
        : short_keys(short_first_bits, last_bits, kFourfoldBits),
          long_keys(long_first_bits, last_bits, kFourfoldBits) {}
    // A first pass fills the caches from empty (multi_man: 170,000 short and
    // 190,000 long pretokens and parts), and every growth copies all entries:
    // tables grow fourfold up to 2^18 slots (8 MiB), then twofold, which
    // writes less fresh memory (r50k's table after a first pass over the
    // corpus: 16 MiB instead of 32).
    static constexpr unsigned kFourfoldBits = 18;
    SharedPretokenCache short_keys;
    SharedPretokenCache long_keys;
  };
  std::shared_ptr<SharedCaches> shared_;

  // Mutable state.
  // This encoder's use of a shared cache: its writer, whether the cache
  // refused an entry (then pretokens of its kind may be in cache_), and
  // whether it is full for good (then they all go there).
  struct SharedUse {
    SharedPretokenCache::Writer writer;
    bool spilled = false;
    bool full = false;
  };
  SharedUse short_use_;
  SharedUse long_use_;
  // Pretokens too long for the shared cache, and those it had no room for.
  PretokenCache cache_;
  // Whole-pretoken tokens that their merge does not give: the merge, for
  // parts of split pretokens that spell them.
  PretokenCache token_part_cache_;
  std::vector<TokenId> symbols_;
  MergeWorkspace workspace_;
  std::vector<uint16_t> utf16_;
  std::string nfc_text_;
  std::string prefixed_text_; // a segment behind its prefix space
  pretok::RegexScratch regex_scratch_;
};

} // namespace tessark::bpe
