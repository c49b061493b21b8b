/*
 * Turns a tokenizer of either engine into a single byte string and rebuilds it from one. Saving
 * writes the model's fields to a Writer and passes the bytes to `seal`, which adds the header and
 * compresses; loading runs `unseal` first, then a Reader over the payload. No field is tagged, so
 * each read function must consume exactly what its write twin produced, in the same order. The
 * vocabulary comes first because the id maps are coded against it and later ids are bounded by its
 * size. Read loops stop at a failed Reader, and the `at_end` test before a model is built turns
 * leftovers into an error.
 */
#include "bpe/serialize.hpp"

#include "util/byte_codec.hpp"

#include <zlib.h>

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

// The first four bytes of a saved model; `unseal` tests them before it reads any other field.
constexpr std::string_view kMagic = "TSKM";
// Magic, version, engine, compression and payload size, 18 bytes in all. `unseal` reads them at
// the fixed offsets 0, 4, 8, 9 and 10, so a change here has to be made there and in `seal` too.
constexpr size_t kHeaderSize = 4 + 4 + 1 + 1 + 8;
constexpr uint8_t kStored = 0, kZlib = 1;
// deflate never shrinks data more than about 1032 to 1; a larger claimed
// payload is corrupt, and must not be allocated.
constexpr uint64_t kMaxInflation = 1100;

// Returns the bare unexpected value, which converts to whichever Result type the calling function
// returns.
std::unexpected<Error> corrupt(std::string_view what) {
  return fail("corrupt saved model: " + std::string(what), ErrorKind::Value);
}

// Takes the raw byte because `unseal` calls it with a value straight from the input, which may
// match no enumerator; such a value falls out of the switch to "unknown".
const char* engine_name(uint8_t engine) {
  switch (SavedEngine(engine)) {
  case SavedEngine::ByteLevel: return "byte-level";
  case SavedEngine::SentencePiece: return "SentencePiece";
  }
  return "unknown";
}

// The header, then the payload compressed with zlib (stored as it is when
// that does not make it smaller).
std::string seal(SavedEngine engine, const std::string& payload) {
  // On input to `compress2` this is the capacity of the buffer, on return the number of bytes
  // used, so `packed` stays longer than its content and is cut to `packed_size` when appended.
  uLongf packed_size = compressBound(uLong(payload.size()));
  std::string packed(packed_size, '\0');
  // The size comparison has to come after the call in the && chain, since only then does
  // `packed_size` hold the real length. A failed compression is not an error: the payload is then
  // stored as it is.
  const bool compressed = compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                                    reinterpret_cast<const Bytef*>(payload.data()),
                                    uLong(payload.size()), Z_DEFAULT_COMPRESSION) == Z_OK &&
                          packed_size < payload.size();
  std::string out(kMagic);
  put_le(out, kModelFormatVersion, 4);
  out += char(engine);
  out += char(compressed ? kZlib : kStored);
  // The size before compression, in both modes. zlib's `uncompress` does not report the size it
  // needs in advance, so the reader takes its buffer size from here.
  put_le(out, payload.size(), 8);
  out.append(compressed ? std::string_view(packed.data(), packed_size) : payload);
  return out;
}

// The payload of a saved model of `engine`, after the checks of the header.
Result<std::string> unseal(std::string_view saved, SavedEngine engine) {
  // The length test comes first so that the fixed-offset header reads below stay inside the input.
  if (saved.size() < kHeaderSize || saved.substr(0, 4) != kMagic)
    return fail("not a saved tokenizer model", ErrorKind::Value);
  // Versions from 1 up to kModelFormatVersion pass, and the number is not handed on to the payload
  // readers, which know a single layout. It is tested before the engine, so a file from a newer
  // release is reported as such even if its engine byte is unknown here.
  const uint64_t version = get_le(saved.data() + 4, 4);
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
    return std::string(body);
  }
  if (compression != kZlib) return corrupt("unknown compression " + std::to_string(compression));
  // Tested before the allocation below, which takes its size from the input. A body of 10 bytes
  // may claim at most 10 * 1100 + 64 = 11064 bytes; the constant 64 leaves room for very short
  // bodies.
  if (size > body.size() * kMaxInflation + 64) return corrupt("the payload size does not match");
  std::string payload(size_t(size), '\0');
  uLongf got = uLongf(size);
  const int status = uncompress(reinterpret_cast<Bytef*>(payload.data()), &got,
                                reinterpret_cast<const Bytef*>(body.data()), uLong(body.size()));
  // `got` now holds the bytes really produced. A stream that inflates cleanly but to fewer bytes
  // than the header claims is refused too, otherwise the payload would end in zero bytes.
  if (status != Z_OK || got != size) return corrupt("the compressed payload does not inflate");
  return payload;
}

// ---------------------------------------------------------------------------
// Parts both engines have

void write_vocab(Writer& w, const Vocab& vocab) {
  // No ids are written: an entry's position is its id, so empty entries are written as well to
  // keep the later ones in place.
  w.varint(vocab.size());
  for (const SharedBytes& entry : vocab) w.bytes(entry.view());
}

Vocab read_vocab(Reader& r) {
  const size_t n = r.count();
  // Ids run from 0 to n - 1, and kNoToken marks an absent id, so it must not become the id of a
  // real entry.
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
  // One bit per entry, rounded up to whole bytes: 10 entries take (10 + 7) / 8 = 2 bytes.
  std::string bits((vocab.size() + 7) / 8, '\0');
  std::vector<std::pair<TokenId, std::string_view>> others;
  for (const auto& [key, id] : map) {
    // When several entries have the same bytes, the map names just one of their ids, and only that
    // entry gets its bit. The bounds test must precede the look-up in `vocab`.
    if (id < vocab.size() && vocab[id].view() == key) {
      // Id 10 sets bit 2 of byte 1, that is the mask 4. `read_id_map` tests the same bit.
      bits[id / 8] = char(uint8_t(bits[id / 8]) | 1u << (id % 8));
    } else {
      others.emplace_back(id, key);
    }
  }
  // Sorted by id, then key, so the output does not depend on the map's iteration order.
  std::sort(others.begin(), others.end());
  w.raw(bits);
  w.varint(others.size());
  for (const auto& [id, key] : others) {
    w.bytes(key);
    w.varint(id);
  }
}

// Restores the flagged entries from the vocabulary, then adds the explicit pairs. `vocab` must be
// the one the map was written against, because the length of the bit field is computed from its
// size and not stored.
TokenIds read_id_map(Reader& r, const Vocab& vocab) {
  TokenIds map;
  const std::string_view bits = r.raw((vocab.size() + 7) / 8);
  // The loop below indexes `bits` by vocabulary id, so it must not run when the field could not be
  // read in full.
  if (!r.ok()) return map;
  map.reserve(vocab.size());
  for (size_t id = 0; id < vocab.size(); ++id) {
    if (uint8_t(bits[id / 8]) >> (id % 8) & 1)
      map.insert_or_assign(std::string(vocab[id].view()), TokenId(id));
  }
  // A pair takes at least two bytes: the length of its key and its id.
  const size_t others = r.count(2);
  for (size_t i = 0; i < others && r.ok(); ++i) {
    std::string key(r.bytes());
    const TokenId id = r.id(vocab.size());
    if (r.ok()) map.insert_or_assign(std::move(key), id);
  }
  return map;
}

// ---------------------------------------------------------------------------
// Byte-level

// Merges in order of priority (the merged id of a byte-level merge, the rank
// of a SentencePiece one): the gap to the previous priority, the pair, and
// for ranked merges the merged id.
struct SavedMerge {
  uint64_t priority;
  TokenId left, right, merged;
  // `merged` is left out because a pair occurs once per map, so priority, left and right already
  // give a strict order. Ties in priority are possible: two byte-level pairs can produce the same
  // merged id.
  bool operator<(const SavedMerge& o) const {
    return std::tie(priority, left, right) < std::tie(o.priority, o.left, o.right);
  }
};

// Tells the two merge formats apart at compile time: whether a merged id is written on its own,
// what bounds the priority and the least size of an entry.
template <class Map> constexpr bool kRanked = std::is_same_v<Map, RankedMergeMap>;

// A byte-level merge has no rank of its own, so the merged id fills both the priority and the
// merged field.
std::vector<SavedMerge> saved_merges(const MergeMap& map) {
  std::vector<SavedMerge> merges;
  merges.reserve(map.size());
  map.for_each(
      [&](TokenId l, TokenId r, TokenId merged) { merges.push_back({merged, l, r, merged}); });
  return merges;
}
std::vector<SavedMerge> saved_merges(const RankedMergeMap& map) {
  std::vector<SavedMerge> merges;
  merges.reserve(map.size());
  map.for_each([&](TokenId l, TokenId r, const RankedMerge& m) {
    merges.push_back({m.rank, l, r, m.merged});
  });
  return merges;
}
void insert_merge(MergeMap& map, const SavedMerge& m) { map.insert(m.left, m.right, m.merged); }
// The narrowing to 32 bits loses nothing for merges from `read_merges`, which inserts one only
// after its priority has passed the bound of 2^32.
void insert_merge(RankedMergeMap& map, const SavedMerge& m) {
  map.insert(m.left, m.right, RankedMerge{m.merged, uint32_t(m.priority)});
}

template <class Map> void write_merges(Writer& w, const Map& map) {
  std::vector<SavedMerge> merges = saved_merges(map);
  // The gaps below are unsigned, so the priorities must ascend. Priorities 300, 300 and 305 are
  // written as 300, 0 and 5.
  std::sort(merges.begin(), merges.end());
  w.varint(merges.size());
  uint64_t previous = 0;
  for (const SavedMerge& m : merges) {
    w.varint(m.priority - previous);
    w.varint(m.left);
    w.varint(m.right);
    if (kRanked<Map>) w.varint(m.merged);
    previous = m.priority;
  }
}

// A merged id must name a token; a rank must fit 32 bits.
template <class Map> Map read_merges(Reader& r, size_t vocab_size) {
  // For byte-level merges the priority is the merged id itself, so the vocabulary size is its
  // bound.
  const uint64_t priority_bound = kRanked<Map> ? uint64_t(1) << 32 : vocab_size;
  Map merges;
  const size_t n = r.count(kRanked<Map> ? 4 : 3);
  merges.reserve(n);
  uint64_t priority = 0;
  for (size_t i = 0; i < n && r.ok(); ++i) {
    priority += r.varint();
    // Braces matter here: an initializer list is evaluated left to right, so the left id is read
    // before the right one. Function arguments would have no such guaranteed order.
    SavedMerge m{priority, r.id(vocab_size), r.id(vocab_size), TokenId(priority)};
    if (kRanked<Map>) m.merged = r.id(vocab_size);
    if (priority >= priority_bound) r.refuse();
    if (r.ok()) insert_merge(merges, m);
  }
  return merges;
}

void write_byte_level(Writer& w, const Tokenizer& t) {
  write_vocab(w, t.vocab());
  write_id_map(w, t.token_ids(), t.vocab());
  write_merges(w, t.merges());
  // A presence byte, then the ids without a count; the reader loops over a fresh ByteRemapping and
  // so reads as many as that holds.
  w.byte(t.byte_remapping().has_value());
  if (t.byte_remapping())
    for (const TokenId id : *t.byte_remapping()) w.varint(id);
  w.byte(uint8_t(t.pretokenizer_kind()));
  w.byte(t.normalize_nfc());
  w.varint(t.added_tokens().size());
  for (const AddedToken& a : t.added_tokens()) {
    w.bytes(a.content.view());
    w.varint(a.id);
    w.byte(a.special);
  }
  w.byte(t.whole_pretoken_ids() != nullptr);
  if (t.whole_pretoken_ids()) write_id_map(w, *t.whole_pretoken_ids(), t.vocab());
}

TokenizerParts read_byte_level(Reader& r) {
  TokenizerParts parts;
  parts.vocab = read_vocab(r);
  const size_t n = parts.vocab.size();
  parts.token_ids = read_id_map(r, parts.vocab);
  parts.merges = read_merges<MergeMap>(r, n);
  if (r.flag()) {
    ByteRemapping remapping;
    for (TokenId& id : remapping) id = r.id(n);
    parts.byte_remapping = remapping;
  }
  // The largest listed kind is the upper bound, so a new pretokenizer kind has to be in kAllKinds
  // before a model using it can be loaded.
  parts.pretokenizer_kind = r.enumerator(std::ranges::max(pretok::kAllKinds));
  parts.normalize_nfc = r.flag();
  const size_t added = r.count(2);
  for (size_t i = 0; i < added && r.ok(); ++i) {
    std::string content(r.bytes());
    const TokenId id = r.id(n);
    const bool special = r.flag();
    parts.added_tokens.push_back({SharedBytes(std::move(content)), id, special});
  }
  if (r.flag())
    parts.whole_pretoken_ids = std::make_shared<const TokenIds>(read_id_map(r, parts.vocab));
  return parts;
}

// ---------------------------------------------------------------------------
// SentencePiece

template <size_t N> void write_optional_ids(Writer& w, const std::array<TokenId, N>& ids) {
  // Shifted by one so that 0 can stand for an absent id: id 0 is written as 1, id 41 as 42.
  // Widening before the addition keeps a large id from wrapping.
  for (const TokenId id : ids) w.varint(id == kNoToken ? 0 : uint64_t(id) + 1);
}
template <size_t N>
void read_optional_ids(Reader& r, std::array<TokenId, N>& ids, size_t vocab_size) {
  for (TokenId& id : ids) id = r.optional_id(vocab_size);
}

// A normalizer step: its index in NormalizerStep, then its fields.
void write_step(Writer& w, const NormalizerStep& step) {
  // The index follows the order of alternatives in NormalizerStep, and `read_step` spells the same
  // numbers out as case labels. Reordering the variant would change the meaning of files already
  // saved; a new alternative belongs at the end.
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
          w.bytes(s.charsmap->blob());
        }
      },
      step);
}

Result<NormalizerStep> read_step(Reader& r) {
  switch (r.byte()) {
  case 0: return step::Prepend{std::string(r.bytes())};
  case 1: {
    // Read into a variable of its own to make the order plain: the pattern comes before the
    // content, as `write_step` put them.
    std::string pattern(r.bytes());
    return step::ReplaceLiteral{std::move(pattern), std::string(r.bytes())};
  }
  case 2: return step::CollapseSpaces{std::string(r.bytes())};
  case 3: {
    const bool left = r.flag();
    return step::Strip{left, r.flag()};
  }
  case 4: {
    // Only the charsmap's blob is saved, so it is parsed anew here, and a blob that does not parse
    // ends the load with an error.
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
    // One byte holds the three flags: lstrip is 1, rstrip 2 and special 4, so a special token with
    // rstrip gives 6.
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
    // Three flags reach 7 at most; a larger value has bits this format does not define.
    if (flags > 7) r.refuse();
    t.lstrip = flags & 1;
    t.rstrip = flags >> 1 & 1;
    t.special = flags >> 2 & 1;
    // May be empty: `SpAddedToken::name` then falls back to the content.
    t.given = std::string(r.bytes());
    tokens.push_back(std::move(t));
  }
  return tokens;
}

void write_sentencepiece(Writer& w, const SentencePieceParts& m) {
  write_vocab(w, m.vocab);
  write_id_map(w, m.token_ids, m.vocab);
  write_merges(w, m.merges);
  write_optional_ids(w, m.byte_fallback_ids);
  write_optional_ids(w, m.ascii_ids);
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
}

// Reads the fields in the order `write_sentencepiece` wrote them. `n`, the vocabulary size, bounds
// the ids that follow.
Result<SentencePieceBPE> read_sentencepiece(Reader& r) {
  SentencePieceParts m;
  m.vocab = read_vocab(r);
  const size_t n = m.vocab.size();
  m.token_ids = read_id_map(r, m.vocab);
  m.merges = read_merges<RankedMergeMap>(r, n);
  read_optional_ids(r, m.byte_fallback_ids, n);
  read_optional_ids(r, m.ascii_ids, n);
  const size_t spaces = r.count();
  for (size_t i = 0; i < spaces && r.ok(); ++i) m.space_ids.push_back(r.id(n));
  const size_t steps = r.count();
  for (size_t i = 0; i < steps && r.ok(); ++i) {
    Result<NormalizerStep> step = read_step(r);
    // An unknown step or a bad character map returns at once with its own message, ahead of the
    // general one at the end.
    if (!step) return fail(std::move(step.error()));
    m.normalizer_steps.push_back(std::move(*step));
  }
  m.metaspace.present = r.flag();
  m.metaspace.split = r.flag();
  // The last enumerator serves as the upper bound, here and for the split and fast modes. An
  // enumerator added after it has to replace it in this call, or models using it will not load.
  m.metaspace.prepend_scheme = r.enumerator(PrependScheme::First);
  m.split_mode = r.enumerator(SplitMode::NoSplit);
  // An entry takes at least five bytes: the character and four varints. With the limit of 250
  // entries, the highest split class is 3 + 249 = 252, which still fits the uint8_t table.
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
  // The loops above end quietly when a read fails, so this test must stay ahead of the
  // constructor, which derives its tables from the parts.
  if (!r.at_end()) return corrupt("the SentencePiece model does not read back");
  return SentencePieceBPE(std::move(m));
}

} // namespace

std::string save_model(const Tokenizer& tokenizer) {
  Writer w;
  write_byte_level(w, tokenizer);
  return seal(SavedEngine::ByteLevel, w.text());
}

// Saves the parts alone; the look-up tables and automata are derived again by the constructor on
// loading.
std::string save_model(const SentencePieceBPE& model) {
  Writer w;
  write_sentencepiece(w, model.parts());
  return seal(SavedEngine::SentencePiece, w.text());
}

Result<Tokenizer> load_byte_level_model(std::string_view saved) {
  Result<std::string> payload = unseal(saved, SavedEngine::ByteLevel);
  if (!payload) return fail(std::move(payload.error()));
  Reader r(*payload);
  TokenizerParts parts = read_byte_level(r);
  // `read_byte_level` returns plain parts with no error of its own, so they must not be used
  // before this test.
  if (!r.at_end()) return corrupt("the byte-level model does not read back");
  return Tokenizer::from_parts(std::move(parts));
}

Result<SentencePieceBPE> load_sentencepiece_model(std::string_view saved) {
  Result<std::string> payload = unseal(saved, SavedEngine::SentencePiece);
  if (!payload) return fail(std::move(payload.error()));
  Reader r(*payload);
  return read_sentencepiece(r);
}

} // namespace tessark::bpe
