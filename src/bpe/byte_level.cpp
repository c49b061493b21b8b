#include "bpe/byte_level.hpp"

#include "util/utf8.hpp"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

namespace tessark::bpe {
namespace {

// The object behind `p` for changing, copied first when others share it.
template <class T> T& unshared(std::shared_ptr<T>& p) {
  if (p.use_count() > 1) p = std::make_shared<T>(*p);
  return *p;
}

} // namespace

Result<Tokenizer> Tokenizer::from_ranks(std::vector<std::string> ranks,
                                        pretok::PretokenizerKind kind) {
  Vocab vocab;
  vocab.reserve(ranks.size());
  for (std::string& token : ranks) vocab.emplace_back(std::move(token));
  return from_ranks(std::move(vocab), kind);
}

Result<Tokenizer> Tokenizer::from_ranks(Vocab vocab, pretok::PretokenizerKind kind) {
  auto model = merges_from_ranks(vocab);
  if (!model) return fail(std::move(model.error()));
  Tokenizer t;
  t.vocab_ = std::make_shared<Vocab>(std::move(vocab));
  t.merges_ = std::make_shared<const MergeMap>(std::move(model->merges));
  t.token_ids_ = std::make_shared<TokenIds>(std::move(model->token_ids));
  t.byte_remapping_ = model->byte_remapping;
  t.kind_ = kind;
  t.build_merge_tables();
  t.seed_short_cache([](TokenId, std::string_view) { return true; });
  return t;
}

// A pretoken spelling a token that its own bytes merge to is that token, and
// the shared cache starts out knowing the short ones. Under merges derived
// from ranks that is every token (it reduced to the two parts of its merge
// under the merges of lower ranks, and only the merge of those two applies
// then); for other merges, the tokens the walk's tables find their bytes
// merge to. About a third of the distinct pretokens of English text or code
// are whole tokens; the first pass finds them instead of merging them.
template <class MergesWhole> void Tokenizer::seed_short_cache(const MergesWhole& merges_whole) {
  const Vocab& vocab = *vocab_;
  std::vector<std::pair<PretokenCache::ShortLookup, TokenId>> seeds;
  seeds.reserve(vocab.size());
  for (size_t id = 0; id < vocab.size(); ++id) {
    const std::string_view bytes = vocab[id].view();
    if (bytes.empty() || bytes.size() > kShortKeyMax || !merges_whole(TokenId(id), bytes)) continue;
    seeds.emplace_back(
        PretokenCache::short_lookup(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
        TokenId(id));
  }
  // A first table that takes them and as many more before it grows (a first
  // pass over English text or code adds about two thirds as many: growing
  // then copied every entry into a table of twice the memory); the slots are
  // read a few inserts ahead.
  unsigned bits = SharedPretokenCache::kFirstBits;
  while (bits < SharedPretokenCache::kLastBits && (size_t(1) << bits) < seeds.size() * 4) ++bits;
  shared_ = std::make_shared<SharedCaches>(bits);
  constexpr size_t kAhead = 8;
  SharedPretokenCache::Writer writer;
  for (size_t i = 0; i < seeds.size(); ++i) {
    if (i + kAhead < seeds.size()) shared_->short_keys.prefetch(seeds[i + kAhead].first.hash);
    if (!shared_->short_keys.insert(seeds[i].first, {&seeds[i].second, 1}, writer)) return;
  }
}

Tokenizer Tokenizer::from_parts(TokenizerParts parts) {
  Tokenizer t;
  t.vocab_ = std::make_shared<Vocab>(std::move(parts.vocab));
  t.token_ids_ = std::make_shared<TokenIds>(std::move(parts.token_ids));
  t.merges_ = std::make_shared<const MergeMap>(std::move(parts.merges));
  t.byte_remapping_ = parts.byte_remapping;
  t.kind_ = parts.pretokenizer_kind;
  t.regex_ = std::move(parts.regex_split);
  if (t.regex_) t.scan_failure_ = std::make_shared<ScanFailure>();
  t.normalize_nfc_ = parts.normalize_nfc;
  t.add_prefix_space_ = parts.add_prefix_space;
  t.post_processor_ = std::make_shared<const PostProcessor>(std::move(parts.post_processor));
  t.whole_pretoken_ids_ = std::move(parts.whole_pretoken_ids);
  t.build_merge_tables();
  // (A pretoken spelling a whole-pretoken token is that token too, and a
  // part of a pretoken spelling it merges to it: the seed serves both.)
  if (t.walk_) {
    t.seed_short_cache([&walk = *t.walk_](TokenId id, std::string_view bytes) {
      return walk.merges_whole(id, bytes);
    });
  } else {
    t.shared_ = std::make_shared<SharedCaches>();
  }
  t.rebuild_automaton(std::move(parts.added_tokens));
  return t;
}

void Tokenizer::build_merge_tables() {
  merge_index_ = std::make_shared<const MergeIndex>(*merges_, byte_remapping_, *vocab_);
  applied_merges_ = merges_;
  std::unique_ptr<BacktrackMerge> walk =
      BacktrackMerge::build(*merges_, *merge_index_, byte_remapping_, *vocab_);
  if (walk) {
    std::vector<MergeRule> applying = walk->rules_that_apply(*merges_);
    if (!applying.empty()) {
      applied_merges_ = std::make_shared<const MergeMap>(MergeMap::in_priority_order(applying));
      merge_index_ = std::make_shared<const MergeIndex>(*applied_merges_, byte_remapping_, *vocab_);
      walk->retarget(*applied_merges_);
    }
  }
  walk_ = std::move(walk);
}

void Tokenizer::keep_scan_failure() {
  if (std::optional<Error> failed = regex_scratch_.take_error()) {
    std::lock_guard lock(scan_failure_->mutex);
    if (!scan_failure_->error) scan_failure_->error = std::move(failed);
  }
}

std::optional<Error> Tokenizer::take_scan_error() const {
  if (!scan_failure_) return std::nullopt;
  std::lock_guard lock(scan_failure_->mutex);
  std::optional<Error> error = std::move(scan_failure_->error);
  scan_failure_->error.reset();
  return error;
}

Tokenizer Tokenizer::worker_copy() const {
  Tokenizer t;
  t.vocab_ = vocab_;
  t.merges_ = merges_;
  t.applied_merges_ = applied_merges_;
  t.token_ids_ = token_ids_;
  t.byte_remapping_ = byte_remapping_;
  t.added_tokens_ = added_tokens_;
  t.normalized_contents_ = normalized_contents_;
  t.all_added_ = all_added_;
  t.specials_ = specials_;
  t.kind_ = kind_;
  t.regex_ = regex_;
  t.scan_failure_ = scan_failure_;
  t.normalize_nfc_ = normalize_nfc_;
  t.add_prefix_space_ = add_prefix_space_;
  t.post_processor_ = post_processor_;
  t.whole_pretoken_ids_ = whole_pretoken_ids_;
  t.merge_index_ = merge_index_;
  t.walk_ = walk_;
  t.shared_ = shared_;
  return t;
}

void Tokenizer::rebuild_automaton(std::vector<AddedToken> entries) {
  std::erase_if(entries, [](const AddedToken& a) { return a.content.empty(); });
  std::stable_sort(entries.begin(), entries.end(), [](const AddedToken& a, const AddedToken& b) {
    return a.content.size() > b.content.size();
  });
  added_tokens_ = std::move(entries);
  normalized_contents_.assign(added_tokens_.size(), std::string());
  std::vector<uint32_t> every(added_tokens_.size());
  for (uint32_t i = 0; i < every.size(); ++i) {
    every[i] = i;
    const AddedToken& a = added_tokens_[i];
    if (!a.normalized) continue;
    const auto* p = reinterpret_cast<const uint8_t*>(a.content.view().data());
    normalized_contents_[i] = normalize_nfc_ && normalize_segment(p, a.content.size())
                                  ? nfc_text_
                                  : std::string(a.content.view());
  }
  all_added_ = match_of(every);
  specials_ = std::make_shared<SpecialSettingCache<Specials>>();
}

AddedTokenMatch Tokenizer::match_of(std::span<const uint32_t> indices) const {
  std::vector<std::string_view> texts = added_contents();
  std::vector<uint32_t> raw, normalized;
  for (const uint32_t i : indices) {
    if (added_tokens_[i].normalized) {
      texts[i] = normalized_contents_[i];
      normalized.push_back(i);
    } else {
      raw.push_back(i);
    }
  }
  return {AddedTokenSubset::of(texts, raw), AddedTokenSubset::of(texts, normalized)};
}

std::vector<std::string_view> Tokenizer::added_contents() const {
  std::vector<std::string_view> contents;
  contents.reserve(added_tokens_.size());
  for (const AddedToken& a : added_tokens_) contents.push_back(a.content.view());
  return contents;
}

Result<void>
Tokenizer::add_special_tokens(std::span<const std::pair<std::string, TokenId>> tokens) {
  std::vector<AddedToken> entries = added_tokens_;
  Vocab& vocab = unshared(vocab_);
  TokenIds& token_ids = unshared(token_ids_);
  for (const auto& [content, id] : tokens) {
    if (id == kNoToken) return fail("token id 4294967295 cannot name a token");
    if (id > kMaxTokenId)
      return fail("special token " + quoted(content) + " has id " + std::to_string(id) +
                      ", past the largest token id " + std::to_string(kMaxTokenId),
                  ErrorKind::Value);
    if (id >= vocab.size()) vocab.resize(size_t(id) + 1);
    SharedBytes bytes(content);
    if (vocab[id].empty()) {
      vocab[id] = bytes;
      token_ids.insert_or_assign(content, id);
    }
    entries.push_back({bytes, id});
  }
  rebuild_automaton(std::move(entries));
  return {};
}

Result<void> Tokenizer::add_special_token(std::string_view content, TokenId id) {
  const std::pair<std::string, TokenId> token(content, id);
  return add_special_tokens({&token, 1});
}

Result<std::shared_ptr<const Tokenizer::Specials>>
Tokenizer::specials_for(const SpecialTokenRequest& request) const {
  return specials_->get(request.normalized(),
                        [this](const SpecialTokenRequest& r) { return make_specials(r); });
}

Result<Tokenizer::Specials> Tokenizer::make_specials(const SpecialTokenRequest& request) const {
  const std::vector<std::string_view> contents = added_contents();
  std::vector<AddedTokenEntry> entries;
  entries.reserve(added_tokens_.size());
  for (const AddedToken& a : added_tokens_) entries.push_back({a.content.view(), a.special});
  auto choice = choose_special_tokens(entries, request);
  if (!choice) return fail(std::move(choice.error()));
  std::vector<std::string> refused;
  for (const uint32_t i : choice->disallowed) refused.emplace_back(contents[i]);
  return Specials{match_of(choice->matched), DisallowedTokens(std::move(refused))};
}

// The raw added tokens are cut out of the text first, the normalized ones
// out of each normalized stretch between them, as tokenizers does; a match
// takes the White_Space its lstrip and rstrip flags ask for along.
void Tokenizer::encode_document(std::string_view text, const AddedTokenMatch& matched,
                                std::vector<TokenId>& out) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t p = 0;
  if (matched.raw.automaton) {
    while (p < n) {
      const auto match = matched.raw.automaton->find(s, n, p);
      if (!match) break;
      const AddedToken& token = added_tokens_[matched.raw.entries[match->pattern]];
      const size_t end = token.lstrip ? trim_trailing_space(s, p, match->start) : match->start;
      encode_stretch(s + p, end - p, matched.normalized, out);
      out.push_back(token.id);
      p = token.rstrip ? skip_leading_space(s, match->end, n) : match->end;
    }
  }
  encode_stretch(s + p, n - p, matched.normalized, out);
}

void Tokenizer::encode_stretch(const uint8_t* text, size_t length,
                               const AddedTokenSubset& normalized, std::vector<TokenId>& out) {
  if (length == 0) return;
  if (normalize_nfc_ && normalize_segment(text, length)) {
    text = reinterpret_cast<const uint8_t*>(nfc_text_.data());
    length = nfc_text_.size();
  }
  size_t p = 0;
  if (normalized.automaton) {
    while (p < length) {
      const auto match = normalized.automaton->find(text, length, p);
      if (!match) break;
      const AddedToken& token = added_tokens_[normalized.entries[match->pattern]];
      const size_t end = token.lstrip ? trim_trailing_space(text, p, match->start) : match->start;
      encode_segment(text + p, end - p, out);
      out.push_back(token.id);
      p = token.rstrip ? skip_leading_space(text, match->end, length) : match->end;
    }
  }
  encode_segment(text + p, length - p, out);
}

// A piece through the caches (the piece loop takes short hits itself);
// misses go out of line.
inline void Tokenizer::encode_pretoken(const PretokenCache::Key& key, std::vector<TokenId>& out) {
  if (!append_cached(key, out)) encode_miss(key, out);
}

inline void Tokenizer::append_slot(const PretokenCache& cache, const CacheSlot& slot,
                                   std::vector<TokenId>& out) {
  if (slot.count == 1) {
    out.push_back(slot.start);
  } else {
    const uint32_t* ids = cache.ids(slot);
    out.insert(out.end(), ids, ids + slot.count);
  }
}

inline bool Tokenizer::append_cached_short(const PretokenCache::ShortLookup& l,
                                           std::vector<TokenId>& out) {
  if (const SharedPretokenCache::Entry* e = shared_->short_keys.find(l)) {
    out.insert(out.end(), e->data(), e->data() + e->count);
    return true;
  }
  return append_own_short(l, out);
}

inline bool Tokenizer::append_own_short(const PretokenCache::ShortLookup& l,
                                        std::vector<TokenId>& out) {
  if (!short_use_.spilled) return false;
  const CacheSlot* slot = cache_.find_short(l);
  if (slot) append_slot(cache_, *slot, out);
  return slot != nullptr;
}

inline bool Tokenizer::append_cached(const PretokenCache::Key& key, std::vector<TokenId>& out) {
  if (key.m <= kShortKeyMax) return append_cached_short(PretokenCache::short_lookup(key), out);
  if (key.m <= SharedPretokenCache::kLongMax) {
    if (const SharedPretokenCache::Entry* e = shared_->long_keys.find_long(key)) {
      out.insert(out.end(), e->data(), e->data() + e->count);
      return true;
    }
    if (!long_use_.spilled) return false;
  }
  const CacheSlot* slot = cache_.find(key);
  if (slot) append_slot(cache_, *slot, out);
  return slot != nullptr;
}

void Tokenizer::remember(const PretokenCache::Key& key, std::span<const TokenId> ids) {
  if (key.m <= SharedPretokenCache::kLongMax) {
    const bool is_short = key.m <= kShortKeyMax;
    SharedUse& use = is_short ? short_use_ : long_use_;
    SharedPretokenCache& shared = is_short ? shared_->short_keys : shared_->long_keys;
    if (!use.full && shared.insert(key, ids, use.writer)) return;
    // Refused: for good when the cache is at its largest (this encoder stops
    // asking then), or for now while another encoder copies the table into
    // a larger one. (Taken as for good, that moment sent all of a worker's
    // later pretokens to its own cache: with 8 threads on a first pass over
    // CJK text, 7 of the 8 workers merged every long pretoken themselves.)
    use.full = use.full || shared.full();
    use.spilled = true;
  }
  cache_.store(key, ids);
}

// Merges with the reusable scratch arrays and caches the result. A pretoken
// with points no merge joins across (MergeIndex::may_join) is merged part by
// part, each part through the cache: the parts of long non-Latin pieces
// repeat far more often than the pieces do. The whole pretoken is cached
// too, so repeated text costs one lookup as before.
void Tokenizer::encode_miss(const PretokenCache::Key& key, std::vector<TokenId>& out) {
  const uint8_t* p = key.p;
  const size_t m = key.m;
  if (whole_pretoken_ids_) {
    const auto whole =
        whole_pretoken_ids_->find(std::string_view(reinterpret_cast<const char*>(p), m));
    if (whole != whole_pretoken_ids_->end()) {
      encode_whole_token(key, whole->second, out);
      return;
    }
  }
  // The first split point after `from`, or m. Only the points before a
  // character are tried: a part that keeps a character whole merges to the
  // same ids whether or not some merge joins inside it, and in CJK text this
  // leaves a third of the points to look at.
  const auto next_cut = [&, &index = *merge_index_](size_t from) {
    size_t cut = from + 1;
    while (cut < m && (utf8::is_continuation(p[cut]) || index.may_join(p, m, cut))) ++cut;
    return cut;
  };
  size_t cut = next_cut(0);
  if (cut >= m) {
    merge_bytes(p, m);
    remember(key, symbols_);
    out.insert(out.end(), symbols_.begin(), symbols_.end());
    return;
  }
  const size_t first = out.size();
  for (size_t start = 0; start < m; start = cut, cut = next_cut(cut)) {
    if (cut - start <= kTinyMergeMax) {
      TokenId ids[kTinyMergeMax];
      const size_t count =
          merge_tiny(*applied_merges_, *merge_index_, byte_remapping_, p + start, cut - start, ids);
      for (size_t i = 0; i < count; ++i) out.push_back(ids[i]);
    } else {
      encode_part(p + start, cut - start, out);
    }
  }
  remember(key, std::span<const TokenId>(out).subspan(first));
}

// A pretoken spelling a whole-pretoken token is that token. The cache that
// parts share with pretokens takes it only when merging its bytes gives the
// same; otherwise the merge goes to token_part_cache_, for parts, and marks
// the bytes so that the next time only the lookups are repeated.
void Tokenizer::encode_whole_token(const PretokenCache::Key& key, TokenId id,
                                   std::vector<TokenId>& out) {
  out.push_back(id);
  if (!token_part_cache_.find(key)) merge_whole_token(key, id);
}

void Tokenizer::merge_whole_token(const PretokenCache::Key& key, TokenId id) {
  merge_bytes(key.p, key.m);
  if (symbols_.size() == 1 && symbols_[0] == id) {
    remember(key, symbols_);
  } else {
    token_part_cache_.store(key, symbols_);
  }
}

// One part of a pretoken split where no merge joins: through the cache like
// a pretoken. A part the cache lacks that spells a whole-pretoken token is
// merged all the same (the whole-token rule is for pretokens, not parts); its
// merge goes to the shared cache only when it is that token.
void Tokenizer::encode_part(const uint8_t* p, size_t m, std::vector<TokenId>& out) {
  const PretokenCache::Key key = PretokenCache::key(p, m);
  if (append_cached(key, out)) return;
  if (whole_pretoken_ids_) {
    const auto whole =
        whole_pretoken_ids_->find(std::string_view(reinterpret_cast<const char*>(p), m));
    if (whole != whole_pretoken_ids_->end()) {
      if (const CacheSlot* slot = token_part_cache_.find(key)) {
        append_slot(token_part_cache_, *slot, out);
        return;
      }
      merge_whole_token(key, whole->second);
      out.insert(out.end(), symbols_.begin(), symbols_.end());
      return;
    }
  }
  merge_bytes(p, m);
  remember(key, symbols_);
  out.insert(out.end(), symbols_.begin(), symbols_.end());
}

// Pretokens and parts of 16 bytes or more go to the walk (BacktrackMerge),
// shorter ones to the symbol-by-symbol merge. Merging the distinct pretokens
// of the corpus files alone (cl100k, one thread, `encode_bench`'s rows by
// length), the walk takes half the time from 16 to 31 bytes and a fifth to
// a quarter beyond, about the same from 8 to 15 and more below 8; a first
// pass walking from 8 bytes on was slower than from 16 (its tables compete
// with the caches for the processor's).
void Tokenizer::merge_bytes(const uint8_t* p, size_t m) {
  constexpr size_t kWalkFrom = 16;
  const MergeMap& merges = *applied_merges_;
  if (walk_ && m >= kWalkFrom && walk_->merge(merges, *merge_index_, p, m, symbols_, workspace_))
    return;
  bpe_merge_bytes(merges, *merge_index_, byte_remapping_, p, m, symbols_, workspace_);
}

void Tokenizer::encode_segment(const uint8_t* text, size_t length, std::vector<TokenId>& out) {
  if (length == 0) return;
  if (add_prefix_space_ && text[0] != ' ') {
    prefixed_text_.assign(1, ' ');
    prefixed_text_.append(reinterpret_cast<const char*>(text), length);
    text = reinterpret_cast<const uint8_t*>(prefixed_text_.data());
    length = prefixed_text_.size();
  }
  if (regex_) [[unlikely]] {
    encode_regex_segment(text, length, out);
    return;
  }
  encode_pieces(text, out, [&](auto& take) { pretok::for_each_piece(kind_, text, length, take); });
}

// The regex kind's pieces go to the engine's scan through a pointer; in a
// function of their own, so that the scanners' loop above keeps its state in
// registers (the piece callback's address never escapes there).
void Tokenizer::encode_regex_segment(const uint8_t* text, size_t length,
                                     std::vector<TokenId>& out) {
  encode_pieces(text, out,
                [&](auto& take) { regex_->for_each_piece(regex_scratch_, text, length, take); });
  keep_scan_failure();
}

template <class Scan>
void Tokenizer::encode_pieces(const uint8_t* text, std::vector<TokenId>& out, Scan&& scan) {
  // The lookups trail the scan by a window of pieces: a piece's slot in the
  // shared cache of its kind is prefetched when the scan finds it and read
  // when it leaves the window, so the cache misses of several lookups
  // overlap. Pieces still leave in order, and each is looked up only then
  // (after the misses before it were cached).
  struct Pending {
    const uint8_t* p;
    size_t m;
    PretokenCache::ShortLookup lookup; // the key is set for a short piece only
  };
  constexpr size_t kWindow = 16;
  std::array<Pending, kWindow> window;
  // The ids of hits in the shared cache gather in a run on the stack and go
  // to `out` a run at a time (and before anything else writes to it). A short
  // piece's ids (at most 15) are copied in whole groups of the cache's blocks,
  // past the run's end when it is nearly full.
  constexpr size_t kRun = 256;
  constexpr size_t kGroup = SharedPretokenCache::kIdGroup;
  std::array<TokenId, kRun + kGroup> run;
  size_t filled = 0;
  const auto flush = [&] {
    out.insert(out.end(), run.begin(), run.begin() + filled);
    filled = 0;
  };
  const auto resolve = [&](const Pending& q) __attribute__((always_inline)) {
    if (q.m <= kShortKeyMax) {
      if (const SharedPretokenCache::Entry* e = shared_->short_keys.find(q.lookup)) {
        if (filled + e->count > kRun) flush(); // (at most m <= 15 ids: room after a flush)
        if (e->count <= SharedPretokenCache::kInlineIds) {
          std::memcpy(run.data() + filled, e->ids.few, sizeof(e->ids.few));
          filled += e->count;
        } else {
          for (size_t i = 0; i < e->count; i += kGroup)
            std::memcpy(run.data() + filled + i, e->ids.many + i, kGroup * sizeof(TokenId));
          filled += e->count;
        }
        return;
      }
      flush();
      if (!append_own_short(q.lookup, out)) encode_miss({q.p, q.m, q.lookup.hash}, out);
      return;
    }
    flush();
    encode_pretoken({q.p, q.m, q.lookup.hash}, out);
  };
  size_t n = 0;
  const auto take = [&](pretok::ByteSpan piece) __attribute__((always_inline)) {
    Pending& q = window[n++ % kWindow];
    if (n > kWindow) resolve(q); // the oldest piece
    q.p = text + piece.start;
    q.m = piece.end - piece.start;
    if (q.m <= kShortKeyMax) {
      q.lookup = PretokenCache::short_lookup(q.p, q.m);
      shared_->short_keys.prefetch(q.lookup.hash);
    } else {
      q.lookup.hash = PretokenCache::key(q.p, q.m).hash;
      shared_->long_keys.prefetch(q.lookup.hash);
    }
  };
  scan(take);
  for (size_t k = n > kWindow ? n - kWindow : 0; k < n; ++k) resolve(window[k % kWindow]);
  flush();
}

bool Tokenizer::normalize_segment(const uint8_t* text, size_t length) {
  const size_t first = utf8::ascii_prefix(text, length);
  if (first == length) return false;
  if (!utf8::is_valid(text + first, length - first)) return false;
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) return false;
  // ICU works on UTF-16 with 32-bit lengths: very long segments go through in
  // pieces cut before a character that starts a fresh normalization run.
  constexpr size_t kPiece = size_t(1) << 28;
  nfc_text_.clear();
  bool changed = false;
  size_t start = 0;
  while (start < length) {
    size_t end = length;
    if (length - start > kPiece) {
      end = start + kPiece;
      while (end < length) {
        if ((text[end] & 0xC0) != 0x80) {
          const utf8::Decoded d = utf8::decode(text + end, length - end);
          if (unorm2_hasBoundaryBefore(nfc, UChar32(d.cp))) break;
        }
        ++end;
      }
    }
    const size_t piece = end - start;
    utf16_.resize(piece + 1);
    int32_t len16 = 0;
    status = U_ZERO_ERROR;
    auto* u16 = reinterpret_cast<UChar*>(utf16_.data());
    u_strFromUTF8(u16, int32_t(utf16_.size()), &len16, reinterpret_cast<const char*>(text + start),
                  int32_t(piece), &status);
    if (U_FAILURE(status)) return false;
    const UNormalizationCheckResult check = unorm2_quickCheck(nfc, u16, len16, &status);
    if (U_SUCCESS(status) && check == UNORM_YES) {
      nfc_text_.append(reinterpret_cast<const char*>(text + start), piece);
    } else {
      std::vector<UChar> normalized(size_t(len16) * 3 + 16);
      status = U_ZERO_ERROR;
      int32_t out16 =
          unorm2_normalize(nfc, u16, len16, normalized.data(), int32_t(normalized.size()), &status);
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        normalized.resize(size_t(out16));
        status = U_ZERO_ERROR;
        out16 = unorm2_normalize(nfc, u16, len16, normalized.data(), int32_t(normalized.size()),
                                 &status);
      }
      if (U_FAILURE(status)) return false;
      int32_t out8 = 0;
      status = U_ZERO_ERROR;
      u_strToUTF8(nullptr, 0, &out8, normalized.data(), out16, &status);
      const size_t at = nfc_text_.size();
      nfc_text_.resize(at + size_t(out8));
      status = U_ZERO_ERROR;
      u_strToUTF8(nfc_text_.data() + at, out8, &out8, normalized.data(), out16, &status);
      if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return false;
      changed = true;
    }
    start = end;
  }
  return changed;
}

Result<std::string> Tokenizer::decode(std::span<const TokenId> ids) const {
  const Vocab& vocab = *vocab_;
  if (Result<void> checked = check_token_ids(ids, vocab); !checked) return fail(checked.error());
  size_t total = 0;
  for (const TokenId id : ids) total += vocab[id].size();
  std::string out;
  out.reserve(total);
  for (const TokenId id : ids) out += vocab[id].view();
  return out;
}

std::optional<TokenId> Tokenizer::token_id(std::string_view bytes) const {
  return find_token(*token_ids_, special_tokens(), bytes);
}

std::vector<NamedToken> Tokenizer::special_tokens() const {
  std::vector<NamedToken> tokens;
  tokens.reserve(added_tokens_.size());
  for (const AddedToken& a : added_tokens_) tokens.emplace_back(a.content.view(), a.id);
  std::stable_sort(tokens.begin(), tokens.end(),
                   [](const NamedToken& a, const NamedToken& b) { return a.second < b.second; });
  return tokens;
}

std::vector<std::pair<TokenId, std::string_view>> Tokenizer::vocab_entries() const {
  std::vector<std::pair<TokenId, std::string_view>> out;
  const Vocab& vocab = *vocab_;
  out.reserve(vocab.size());
  for (size_t id = 0; id < vocab.size(); ++id) {
    if (!vocab[id].empty()) out.emplace_back(TokenId(id), vocab[id].view());
  }
  return out;
}

std::vector<std::pair<std::string_view, std::string_view>> Tokenizer::merge_list() const {
  auto bytes_of = [&](TokenId id) {
    return id < vocab_->size() ? (*vocab_)[id].view() : std::string_view();
  };
  std::vector<std::pair<std::string_view, std::string_view>> out;
  out.reserve(merges_->size());
  for (const MergeRule& rule : merges_->rules())
    out.emplace_back(bytes_of(rule.left), bytes_of(rule.right));
  return out;
}

} // namespace tessark::bpe
