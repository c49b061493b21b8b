/*
 * Turns either BPE engine into one self-contained byte string and back. Saving picks a format
 * version, writes the engine's fields into a `Writer`, and `seal` puts a header in front of the
 * compressed payload. Loading runs the reverse: `unseal` checks the header and inflates, a
 * `Reader` walks the payload, and the engine is rebuilt from the parts. The payload carries no
 * field names, so each read function must take the same fields, in the same order and under the
 * same version tests, as its write counterpart. The vocabulary comes first because later ids and
 * the id-map bits are read against its size. Most read functions only mark the `Reader` as
 * refused, and the `at_end` check after the last field turns that into an error.
 */
#include "bpe/serialize.hpp"

#include "util/byte_codec.hpp"
#include "util/crc32.hpp"

#include <zlib.h>

#include <boost/unordered/unordered_flat_set.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tessark::bpe {
namespace {

using codec::get_le;
using codec::put_le;
using codec::Reader;
using codec::Writer;

constexpr std::string_view kMagic = "TSKM";
// Magic at offset 0, version at 4, engine at 8, compression at 9 and payload size at 10, so the
// body starts at offset 18. `seal` and `unseal` both rely on these positions.
constexpr size_t kHeaderSize = 4 + 4 + 1 + 1 + 8;
constexpr uint8_t kStored = 0, kZlib = 1;
// deflate never shrinks data more than about 1032 to 1; a larger claimed
// payload is corrupt, and must not be allocated.
constexpr uint64_t kMaxInflation = 1100;

// Returns a bare `std::unexpected`, so the same call serves functions with different `Result`
// types.
std::unexpected<Error> corrupt(std::string_view what) {
  return fail("corrupt saved model: " + std::string(what), ErrorKind::Value);
}

// Takes the raw header byte, which may match no enumerator; such a value passes through the switch
// to "unknown", so the mismatch message in `unseal` can still be built.
const char* engine_name(uint8_t engine) {
  switch (SavedEngine(engine)) {
  case SavedEngine::ByteLevel: return "byte-level";
  case SavedEngine::SentencePiece: return "SentencePiece";
  }
  return "unknown";
}

// The header, then the payload compressed with zlib (stored as it is when
// that does not make it smaller).
std::string seal(SavedEngine engine, uint32_t version, const std::string& payload) {
  // `packed_size` goes into `compress2` as the capacity of the buffer and comes out as the number
  // of bytes written. `compressBound` gives the worst case, so even data that grows under
  // compression fits.
  uLongf packed_size = compressBound(uLong(payload.size()));
  std::string packed(packed_size, '\0');
  // A zlib failure is no error here: it leaves `compressed` false and the payload is stored as it
  // is. A result of equal size is stored too, as that saves the inflating.
  const bool compressed = compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                                    reinterpret_cast<const Bytef*>(payload.data()),
                                    uLong(payload.size()), Z_DEFAULT_COMPRESSION) == Z_OK &&
                          packed_size < payload.size();
  std::string out(kMagic);
  put_le(out, version, 4);
  out += char(engine);
  out += char(compressed ? kZlib : kStored);
  // The size is that of the uncompressed payload in both cases; `unseal` needs it to allocate its
  // buffer before inflating.
  put_le(out, payload.size(), 8);
  out.append(compressed ? std::string_view(packed.data(), packed_size) : payload);
  return out;
}

struct Payload {
  std::string bytes;
  uint32_t version;
};

// The payload of a saved model of `engine` and its format version, after the
// checks of the header.
Result<Payload> unseal(std::string_view saved, SavedEngine engine) {
  // The length test comes first, so the fixed-offset reads of the header below stay within
  // `saved`.
  if (saved.size() < kHeaderSize || saved.substr(0, 4) != kMagic)
    return fail("not a saved tokenizer model", ErrorKind::Value);
  const uint64_t version = get_le(saved.data() + 4, 4);
  // The version is judged before the engine and compression bytes, so a model from a newer format
  // gets the message about releases and not one about corruption.
  if (version > kModelFormatVersion) {
    return fail("the saved model has format version " + std::to_string(version) +
                    ", and this build of tessark_rs reads format version " +
                    std::to_string(kModelFormatVersion) + " (it was saved by a newer release)",
                ErrorKind::Value);
  }
  if (version == 0) return corrupt("format version 0");
  const auto saved_engine = uint8_t(saved[8]);
  if (saved_engine != uint8_t(engine)) {
    return fail(std::string("the saved model is for the ") + engine_name(saved_engine) +
                    " engine, not the " + engine_name(uint8_t(engine)) + " one",
                ErrorKind::Value);
  }
  const auto compression = uint8_t(saved[9]);
  const uint64_t size = get_le(saved.data() + 10, 8);
  const std::string_view body = saved.substr(kHeaderSize);
  if (compression == kStored) {
    if (size != body.size()) return corrupt("the payload size does not match");
    return Payload{std::string(body), uint32_t(version)};
  }
  if (compression != kZlib) return corrupt("unknown compression " + std::to_string(compression));
  // Bounds the allocation on the next line by the bytes actually present: a 10-byte body may claim
  // at most 10 * 1100 + 64 = 11064 bytes. The 64 leaves room for very short bodies.
  if (size > body.size() * kMaxInflation + 64) return corrupt("the payload size does not match");
  std::string payload(size_t(size), '\0');
  // `got` is the buffer's capacity on entry and the inflated length on return. A stream longer
  // than `size` makes `uncompress` fail, and a shorter one leaves `got` below `size`, so only an
  // exact match is accepted.
  uLongf got = uLongf(size);
  const int status = uncompress(reinterpret_cast<Bytef*>(payload.data()), &got,
                                reinterpret_cast<const Bytef*>(body.data()), uLong(body.size()));
  if (status != Z_OK || got != size) return corrupt("the compressed payload does not inflate");
  return Payload{std::move(payload), uint32_t(version)};
}

} // namespace

// Covers the whole sealed string, header included, so it has to be taken after `seal` is done.
uint32_t saved_model_checksum(std::string_view saved) { return crc::crc32(saved); }

// The load functions do not call this; a caller that kept a checksum compares it here before
// loading. The parameter is 64 bits wide and is compared unnarrowed, so a value past 32 bits never
// matches.
Result<void> check_saved_model(std::string_view saved, uint64_t checksum) {
  if (checksum != saved_model_checksum(saved))
    return corrupt("its checksum does not match (the state was damaged)");
  return {};
}

namespace {

// ---------------------------------------------------------------------------
// Parts both engines have

void write_vocab(Writer& w, const Vocab& vocab) {
  // An entry's position is its id, so empty entries are written as well; leaving them out would
  // shift every later id.
  w.varint(vocab.size());
  for (const SharedBytes& entry : vocab) w.bytes(entry.view());
}

Vocab read_vocab(Reader& r) {
  const size_t n = r.count();
  // `kNoToken` marks an absent id, so the vocabulary must stay small enough that no real id
  // reaches it.
  if (n >= kNoToken) r.refuse();
  Vocab vocab;
  vocab.reserve(n);
  for (size_t i = 0; i < n && r.ok(); ++i) {
    const std::string_view bytes = r.bytes();
    vocab.push_back(bytes.empty() ? SharedBytes() : SharedBytes(bytes));
  }
  return vocab;
}

// A bytes -> id map as one bit per vocabulary entry (set when the map takes
// that entry's bytes to its id), then the entries that are no such pair.
void write_id_map(Writer& w, const TokenIds& map, const Vocab& vocab) {
  // Id 10 is bit 2 of byte 1. When two entries have the same bytes, the map leads to only one of
  // them and only that one gets its bit, which lets the reader restore the same choice.
  std::string bits((vocab.size() + 7) / 8, '\0');
  std::vector<std::pair<TokenId, std::string_view>> others;
  for (const auto& [key, id] : map) {
    if (id < vocab.size() && vocab[id].view() == key) {
      bits[id / 8] = char(uint8_t(bits[id / 8]) | 1u << (id % 8));
    } else {
      others.emplace_back(id, key);
    }
  }
  // Sorting by id, then key, makes the output independent of the order in which the map is
  // iterated, so equal models give equal bytes.
  std::sort(others.begin(), others.end());
  w.raw(bits);
  w.varint(others.size());
  for (const auto& [id, key] : others) {
    w.bytes(key);
    w.varint(id);
  }
}

TokenIds read_id_map(Reader& r, const Vocab& vocab) {
  TokenIds map;
  // The length of the bit field is not stored but follows from the vocabulary size, so `vocab`
  // must be the one already read from this payload. A failed read returns before `bits` is
  // indexed.
  const std::string_view bits = r.raw((vocab.size() + 7) / 8);
  if (!r.ok()) return map;
  map.reserve(vocab.size());
  for (size_t id = 0; id < vocab.size(); ++id) {
    if (uint8_t(bits[id / 8]) >> (id % 8) & 1)
      map.insert_or_assign(std::string(vocab[id].view()), TokenId(id));
  }
  const size_t others = r.count(2);
  for (size_t i = 0; i < others && r.ok(); ++i) {
    std::string key(r.bytes());
    const TokenId id = r.id(vocab.size());
    // The test comes after both the key and the id are read, so a half-read pair never enters the
    // map.
    if (r.ok()) map.insert_or_assign(std::move(key), id);
  }
  return map;
}

// ---------------------------------------------------------------------------
// Byte-level
//
// Format version 1 holds the merges as (gap to the previous merged id, left,
// right), the merged id being the priority, and one flag per added token
// (special). Version 2 holds the merges in priority order as (left, right,
// merged), four flags per added token (special, lstrip, rstrip, normalized)
// and, last, the add_prefix_space flag. A model version 1 can hold is saved
// as version 1, byte for byte as before.

// Merges of a SentencePiece model in rank order: the gap to the previous
// rank, the pair and the merged id.
struct SavedMerge {
  // Holds the rank. Pairs are distinct within a map, so ordering by rank and then by the pair
  // leaves no ties and gives one fixed order.
  uint64_t priority;
  TokenId left, right, merged;
  bool operator<(const SavedMerge& o) const {
    return std::tie(priority, left, right) < std::tie(o.priority, o.left, o.right);
  }
};

void write_merges(Writer& w, const RankedMergeMap& map) {
  std::vector<SavedMerge> merges;
  merges.reserve(map.size());
  map.for_each([&](TokenId l, TokenId r, const RankedMerge& m) {
    merges.push_back({m.rank, l, r, m.merged});
  });
  std::sort(merges.begin(), merges.end());
  w.varint(merges.size());
  uint64_t previous = 0;
  for (const SavedMerge& m : merges) {
    // Ranks are stored as gaps, which the sort keeps from going negative: ranks 5, 5 and 9 are
    // written as 5, 0 and 4. Small gaps make short varints.
    w.varint(m.priority - previous);
    w.varint(m.left);
    w.varint(m.right);
    w.varint(m.merged);
    previous = m.priority;
  }
}

// A merged id must name a token; a rank must fit 32 bits.
RankedMergeMap read_ranked_merges(Reader& r, size_t vocab_size) {
  RankedMergeMap merges;
  // A merge takes at least four bytes, one for each of its four varints.
  const size_t n = r.count(4);
  merges.reserve(n);
  uint64_t rank = 0;
  for (size_t i = 0; i < n && r.ok(); ++i) {
    rank += r.varint();
    const TokenId left = r.id(vocab_size), right = r.id(vocab_size);
    const TokenId merged = r.id(vocab_size);
    // The running rank is kept in 64 bits so that this test sees a value past 32 bits before the
    // cast below would cut it.
    if (rank >= uint64_t(1) << 32) r.refuse();
    if (r.ok()) merges.insert(left, right, RankedMerge{merged, uint32_t(rank)});
  }
  return merges;
}

void write_merges(Writer& w, const MergeMap& map, uint32_t version) {
  const std::vector<MergeRule> rules = map.rules();
  w.varint(rules.size());
  TokenId previous = 0;
  for (const MergeRule& m : rules) {
    // Version 1 relies on merged ids that never fall, since the subtraction is unsigned: 256, 257
    // and 260 become 256, 1 and 3. `byte_level_version` goes to version 2 or later when the merges
    // are ranked; there the order of the list carries the priority and the merged id is written in
    // full.
    if (version == 1) {
      w.varint(m.merged - previous);
      previous = m.merged;
    }
    w.varint(m.left);
    w.varint(m.right);
    if (version >= 2) w.varint(m.merged);
  }
}

// Version 1: the merged ids rise, each a token. Version 2: the pairs are
// distinct.
MergeMap read_merges(Reader& r, size_t vocab_size, uint32_t version) {
  std::vector<MergeRule> rules(r.count(3));
  uint64_t merged = 0;
  boost::unordered_flat_set<uint64_t> pairs;
  for (MergeRule& m : rules) {
    if (version == 1) merged += r.varint();
    m.left = r.id(vocab_size);
    m.right = r.id(vocab_size);
    m.merged = version == 1 ? TokenId(merged) : r.id(vocab_size);
    // For version 1 this checks the 64-bit sum, so an id that the cast above has truncated is
    // still refused. In version 2 `merged` stays 0 and the range check lies in `r.id`. A repeated
    // pair is refused because one pair cannot have two priorities.
    if (merged >= vocab_size || !pairs.insert(pair_key(m.left, m.right)).second) r.refuse();
    if (!r.ok()) return {};
  }
  // The position in `rules` becomes the priority, so the rules must be passed on in the order they
  // were read.
  return MergeMap::in_priority_order(rules);
}

// The post-processor of version 3: its JSON text, then the ids before and
// after a document.
void write_post_processor(Writer& w, const PostProcessor& post) {
  w.bytes(post.json);
  // The reader walks the same two lists in the same order; swapping them on one side only would
  // exchange the tokens before and after a document.
  for (const std::vector<TokenId>* ids : {&post.before, &post.after}) {
    w.varint(ids->size());
    for (const TokenId id : *ids) w.varint(id);
  }
}

PostProcessor read_post_processor(Reader& r, size_t vocab_size) {
  PostProcessor post;
  post.json = std::string(r.bytes());
  for (std::vector<TokenId>* ids : {&post.before, &post.after}) {
    const size_t n = r.count();
    for (size_t i = 0; i < n && r.ok(); ++i) ids->push_back(r.id(vocab_size));
  }
  return post;
}

// JSON text counts even when it adds no tokens, so that such a post-processor survives saving too.
bool has_post_processor(const PostProcessor& post) {
  return !post.json.empty() || post.adds_tokens();
}

// The oldest version that holds the model: 3 with a post-processor, 2 for
// what version 2 adds, else 1.
uint32_t byte_level_version(const Tokenizer& t) {
  // This test may come first because version 3 contains all that version 2 adds: the other
  // functions test `version >= 2`, not equality.
  if (has_post_processor(t.post_processor())) return 3;
  bool flags = t.add_prefix_space() || t.merges().ranked();
  for (const AddedToken& a : t.added_tokens())
    flags = flags || a.lstrip || a.rstrip || a.normalized;
  return flags ? 2 : 1;
}

void write_byte_level(Writer& w, const Tokenizer& t, uint32_t version) {
  write_vocab(w, t.vocab());
  write_id_map(w, t.token_ids(), t.vocab());
  write_merges(w, t.merges(), version);
  w.byte(t.byte_remapping().has_value());
  if (t.byte_remapping())
    for (const TokenId id : *t.byte_remapping()) w.varint(id);
  w.byte(uint8_t(t.pretokenizer_kind()));
  // The reader expects this block exactly when the kind byte just written is `Regex`, so
  // `regex_split` must be set for that kind and for no other.
  if (const auto& regex = t.regex_split()) {
    w.byte(uint8_t(regex->dialect()));
    w.varint(regex->step_count());
    for (const std::string_view text : regex->texts()) w.bytes(text);
  }
  w.byte(t.normalize_nfc());
  w.varint(t.added_tokens().size());
  for (const AddedToken& a : t.added_tokens()) {
    w.bytes(a.content.view());
    w.varint(a.id);
    // A special token with `rstrip` gives 1 | 4 = 5. In version 1 the byte can only be 0 or 1,
    // because any of the other three flags moves the model to version 2.
    w.byte(uint8_t(a.special) | uint8_t(a.lstrip) << 1 | uint8_t(a.rstrip) << 2 |
           uint8_t(a.normalized) << 3);
  }
  w.byte(t.whole_pretoken_ids() != nullptr);
  if (t.whole_pretoken_ids()) write_id_map(w, *t.whole_pretoken_ids(), t.vocab());
  if (version >= 2) w.byte(t.add_prefix_space());
  if (version >= 3) write_post_processor(w, t.post_processor());
}

TokenizerParts read_byte_level(Reader& r, uint32_t version) {
  TokenizerParts parts;
  parts.vocab = read_vocab(r);
  const size_t n = parts.vocab.size();
  parts.token_ids = read_id_map(r, parts.vocab);
  parts.merges = read_merges(r, n, version);
  if (r.flag()) {
    ByteRemapping remapping;
    for (TokenId& id : remapping) id = r.id(n);
    parts.byte_remapping = remapping;
  }
  // The argument is the last enumerator the format accepts; a new kind placed after it needs this
  // call changed as well.
  parts.pretokenizer_kind = r.enumerator(pretok::PretokenizerKind::Regex);
  if (parts.pretokenizer_kind == pretok::PretokenizerKind::Regex && r.ok()) {
    const auto dialect = r.enumerator(pretok::RegexDialect::Tokenizers);
    // The texts are all read before the views are taken, since a view into a string that is later
    // reassigned would dangle. The regex is compiled afresh from its source; one that does not
    // compile, or an empty list, refuses the model.
    std::vector<std::string> texts(r.count(1));
    for (std::string& text : texts) text = r.bytes();
    std::vector<std::string_view> views(texts.begin(), texts.end());
    auto regex = pretok::RegexSplit::compile(views, dialect);
    if (regex && !views.empty())
      parts.regex_split = std::move(*regex);
    else
      r.refuse();
  }
  parts.normalize_nfc = r.flag();
  const size_t added = r.count(2);
  for (size_t i = 0; i < added && r.ok(); ++i) {
    std::string content(r.bytes());
    const TokenId id = r.id(n);
    const uint8_t flags = r.byte();
    // Bits the version does not define are refused instead of dropped: a byte of 2 is an error in
    // version 1 but means `lstrip` in version 2.
    if (flags > (version == 1 ? 1 : 15)) r.refuse();
    parts.added_tokens.push_back({SharedBytes(std::move(content)), id, bool(flags & 1),
                                  bool(flags & 2), bool(flags & 4), bool(flags & 8)});
  }
  if (r.flag())
    parts.whole_pretoken_ids = std::make_shared<const TokenIds>(read_id_map(r, parts.vocab));
  if (version >= 2) parts.add_prefix_space = r.flag();
  if (version >= 3) parts.post_processor = read_post_processor(r, parts.vocab.size());
  return parts;
}

// ---------------------------------------------------------------------------
// SentencePiece

template <size_t N> void write_optional_ids(Writer& w, const std::array<TokenId, N>& ids) {
  // Shifts ids up by one to free 0 for "absent": id 0 is written as 1 and id 41 as 42. The
  // widening comes before the addition, so it cannot wrap.
  for (const TokenId id : ids) w.varint(id == kNoToken ? 0 : uint64_t(id) + 1);
}
template <size_t N>
void read_optional_ids(Reader& r, std::array<TokenId, N>& ids, size_t vocab_size) {
  for (TokenId& id : ids) id = r.optional_id(vocab_size);
}

// A normalizer step: its index in NormalizerStep, then its fields.
void write_step(Writer& w, const NormalizerStep& step) {
  // The index ties the format to the order of alternatives in `NormalizerStep`. Reordering them
  // would change the meaning of models already saved, and a new alternative belongs at the end,
  // with its own case in `read_step`.
  w.byte(uint8_t(step.index()));
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, step::Prepend>) {
          w.bytes(s.text);
        } else if constexpr (std::is_same_v<T, step::ReplaceLiteral>) {
          w.bytes(s.pattern);
          w.bytes(s.content);
        } else if constexpr (std::is_same_v<T, step::CollapseSpaces>) {
          w.bytes(s.content);
        } else if constexpr (std::is_same_v<T, step::Strip>) {
          w.byte(s.left);
          w.byte(s.right);
        } else {
          // Saves the source blob of the character map, not its parsed form; `read_step` parses it
          // again.
          w.bytes(s.charsmap->blob());
        }
      },
      step);
}

// Returns its own error instead of refusing through the reader, so the message can say which part
// of the step was wrong.
Result<NormalizerStep> read_step(Reader& r) {
  switch (r.byte()) {
  case 0: return step::Prepend{std::string(r.bytes())};
  case 1: {
    std::string pattern(r.bytes());
    return step::ReplaceLiteral{std::move(pattern), std::string(r.bytes())};
  }
  case 2: return step::CollapseSpaces{std::string(r.bytes())};
  case 3: {
    const bool left = r.flag();
    return step::Strip{left, r.flag()};
  }
  case 4: {
    auto map = PrecompiledCharsmap::parse(r.bytes());
    if (!map) return corrupt("a precompiled character map does not parse");
    return step::Precompiled{std::make_shared<const PrecompiledCharsmap>(std::move(*map))};
  }
  default: return corrupt("unknown normalizer step");
  }
}

void write_added_tokens(Writer& w, const std::vector<SpAddedToken>& tokens) {
  w.varint(tokens.size());
  for (const SpAddedToken& t : tokens) {
    w.bytes(t.content);
    w.varint(t.id);
    // The bits are laid out differently from those of the byte-level engine: 5 here means `lstrip`
    // and `special`, there `special` and `rstrip`.
    w.byte(uint8_t(t.lstrip) | uint8_t(t.rstrip) << 1 | uint8_t(t.special) << 2);
    w.bytes(t.given);
  }
}

std::vector<SpAddedToken> read_added_tokens(Reader& r, size_t vocab_size) {
  std::vector<SpAddedToken> tokens;
  const size_t n = r.count(3);
  for (size_t i = 0; i < n && r.ok(); ++i) {
    SpAddedToken t;
    t.content = std::string(r.bytes());
    t.id = r.id(vocab_size);
    const uint8_t flags = r.byte();
    if (flags > 7) r.refuse();
    t.lstrip = flags & 1;
    t.rstrip = flags >> 1 & 1;
    t.special = flags >> 2 & 1;
    // May be empty, in which case `SpAddedToken::name` falls back to `content`.
    t.given = std::string(r.bytes());
    tokens.push_back(std::move(t));
  }
  return tokens;
}

void write_sentencepiece(Writer& w, const SentencePieceParts& m, uint32_t version) {
  write_vocab(w, m.vocab);
  write_id_map(w, m.token_ids, m.vocab);
  write_merges(w, m.merges);
  write_optional_ids(w, m.byte_fallback_ids);
  write_optional_ids(w, m.ascii_ids);
  // Only what `SentencePieceParts` holds is written. The character ids, split classes, junctions
  // and added-token automata are left out, as the engine's constructor derives them again.
  w.varint(m.space_ids.size());
  for (const TokenId id : m.space_ids) w.varint(id);
  w.varint(m.normalizer_steps.size());
  for (const NormalizerStep& step : m.normalizer_steps) write_step(w, step);
  w.byte(m.metaspace.present);
  w.byte(m.metaspace.split);
  w.byte(uint8_t(m.metaspace.prepend_scheme));
  w.byte(uint8_t(m.split_mode));
  w.varint(m.split_chars.size());
  for (const SplitChar& c : m.split_chars) {
    w.byte(c.byte);
    for (const uint64_t word : c.safe_predecessors) w.varint(word);
  }
  w.byte(uint8_t(m.fast_mode));
  write_added_tokens(w, m.raw_added_tokens);
  write_added_tokens(w, m.normalized_added_tokens);
  // The post-processor is the only field that depends on the version; everything before it has one
  // layout in all versions.
  if (version >= 3) write_post_processor(w, m.post_processor);
}

Result<SentencePieceBPE> read_sentencepiece(Reader& r, uint32_t version) {
  SentencePieceParts m;
  m.vocab = read_vocab(r);
  const size_t n = m.vocab.size();
  m.token_ids = read_id_map(r, m.vocab);
  m.merges = read_ranked_merges(r, n);
  read_optional_ids(r, m.byte_fallback_ids, n);
  read_optional_ids(r, m.ascii_ids, n);
  const size_t spaces = r.count();
  for (size_t i = 0; i < spaces && r.ok(); ++i) m.space_ids.push_back(r.id(n));
  const size_t steps = r.count();
  for (size_t i = 0; i < steps && r.ok(); ++i) {
    Result<NormalizerStep> step = read_step(r);
    // Leaves at once, so the specific message from `read_step` is not replaced by the general one
    // at the end.
    if (!step) return fail(std::move(step.error()));
    m.normalizer_steps.push_back(std::move(*step));
  }
  m.metaspace.present = r.flag();
  m.metaspace.split = r.flag();
  m.metaspace.prepend_scheme = r.enumerator(PrependScheme::First);
  m.split_mode = r.enumerator(SplitMode::NoSplit);
  // A split character takes at least five bytes: its own byte and four varints. With the limit
  // below, the highest class is 3 + 249 = 252, which still fits the `uint8_t` entries of the class
  // table.
  const size_t split_chars = r.count(5);
  // split_class numbers the split characters after its three fixed classes.
  if (split_chars > 250) r.refuse();
  for (size_t i = 0; i < split_chars && r.ok(); ++i) {
    SplitChar c;
    c.byte = r.byte();
    for (uint64_t& word : c.safe_predecessors) word = r.varint();
    m.split_chars.push_back(c);
  }
  m.fast_mode = r.enumerator(FastMode::PrependFirstUnlessMarked);
  m.raw_added_tokens = read_added_tokens(r, n);
  m.normalized_added_tokens = read_added_tokens(r, n);
  if (version >= 3) m.post_processor = read_post_processor(r, m.vocab.size());
  // Must come before the engine is built, because after a refusal the parts may be incomplete. It
  // also rejects a payload with bytes left over.
  if (!r.at_end()) return corrupt("the SentencePiece model does not read back");
  return SentencePieceBPE(std::move(m));
}

} // namespace

std::string save_model(const Tokenizer& tokenizer) {
  Writer w;
  // The version is chosen once and passed to both the writer and `seal`; if the two differed, the
  // loader would read the payload by the wrong layout.
  const uint32_t version = byte_level_version(tokenizer);
  write_byte_level(w, tokenizer, version);
  return seal(SavedEngine::ByteLevel, version, w.text());
}

std::string save_model(const SentencePieceBPE& model) {
  Writer w;
  // Version 2 adds nothing for this engine, so its models are saved as 1 or 3.
  const uint32_t version = has_post_processor(model.post_processor()) ? 3 : 1;
  write_sentencepiece(w, model.parts(), version);
  return seal(SavedEngine::SentencePiece, version, w.text());
}

Result<Tokenizer> load_byte_level_model(std::string_view saved) {
  Result<Payload> payload = unseal(saved, SavedEngine::ByteLevel);
  if (!payload) return fail(std::move(payload.error()));
  Reader r(payload->bytes);
  TokenizerParts parts = read_byte_level(r, payload->version);
  // Leftover bytes and refusals met on the way are both caught here, before `from_parts` sees the
  // parts.
  if (!r.at_end()) return corrupt("the byte-level model does not read back");
  return Tokenizer::from_parts(std::move(parts));
}

Result<SentencePieceBPE> load_sentencepiece_model(std::string_view saved) {
  Result<Payload> payload = unseal(saved, SavedEngine::SentencePiece);
  if (!payload) return fail(std::move(payload.error()));
  // The reader works on the bytes held by `payload`, which therefore has to outlive it.
  Reader r(payload->bytes);
  return read_sentencepiece(r, payload->version);
}

} // namespace tessark::bpe
