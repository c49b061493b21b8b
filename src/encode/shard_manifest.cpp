/*
 * Converts a shard run's manifest between structs and JSON text, and loads and stores it in the
 * shard directory. Writing concatenates the text piece by piece, from shard to group to the whole
 * manifest. Reading parses with simdjson and fills the same structs through read_settings and
 * read_group; a missing required key or a wrong type anywhere rejects the whole manifest as
 * nullopt. Keys that were added later are tolerated when absent only where a default describes the
 * older output correctly. A key added or renamed on one side must be matched on the other.
 */
#include "encode/shard_manifest.hpp"

#include "util/file.hpp"
#include "util/json_text.hpp"
#include "util/utf8.hpp"

#include <simdjson.h>

namespace tessark::encode {
namespace {

// A JSON string of `text` (invalid UTF-8 replaced).
std::string json_string(std::string_view text) { return json::string_literal(utf8::lossy(text)); }

std::string shard_json(const ShardEntry& shard) {
  std::string out = "{\"tokens_file\": " + json_string(shard.tokens_file) +
                    ", \"offsets_file\": " + json_string(shard.offsets_file) +
                    ", \"documents\": " + std::to_string(shard.documents) +
                    ", \"tokens\": " + std::to_string(shard.tokens);
  // The checksums are written as a pair or left out together, because read_group rejects a shard
  // that has just one of them.
  if (shard.tokens_crc32 && shard.offsets_crc32)
    out += ", \"tokens_crc32\": " + std::to_string(*shard.tokens_crc32) +
           ", \"offsets_crc32\": " + std::to_string(*shard.offsets_crc32);
  return out + "}";
}

std::string group_json(const GroupEntry& group) {
  std::string out = "    {\"group\": " + std::to_string(group.group) + ",\n     \"inputs\": [";
  for (size_t i = 0; i < group.inputs.size(); ++i) {
    const InputFile& input = group.inputs[i];
    // The std::string is needed here: without it the + would join two character pointers, which
    // does not compile.
    out += (i ? ",\n                " : "") + std::string("{\"path\": ") + json_string(input.path) +
           ", \"size\": " + std::to_string(input.size) +
           ", \"mtime_ns\": " + std::to_string(input.mtime_ns) + "}";
  }
  out += "],\n     \"shards\": [";
  for (size_t i = 0; i < group.shards.size(); ++i)
    out += (i ? ",\n                " : "") + shard_json(group.shards[i]);
  return out + "]}";
}

// "all", or the names as a JSON array.
std::string names_json(const bpe::SpecialTokenNames& names) {
  // A bare string stands for every token, while a list stays an array even with one name, so a
  // token that is itself called "all" is written ["all"] and remains distinct.
  if (names.all) return json_string("all");
  std::string out = "[";
  for (size_t i = 0; i < names.names.size(); ++i)
    out += (i ? ", " : "") + json_string(names.names[i]);
  return out + "]";
}

using simdjson::dom::element;

bool read_names(const element& value, bpe::SpecialTokenNames& names) {
  std::string_view all;
  // In simdjson get() returns an error code, so a true result means failure and `!get` means the
  // value had that type. A string other than "all" is refused; what was stored in `names` by then
  // does not matter, as the caller drops the manifest.
  if (!value.get(all)) {
    names = bpe::SpecialTokenNames::every();
    return all == "all";
  }
  simdjson::dom::array list;
  if (value.get(list)) return false;
  // Starts from the empty set, so an empty array reads as no names.
  names = bpe::SpecialTokenNames::none();
  for (const element item : list) {
    std::string_view name;
    if (item.get(name)) return false;
    names.names.emplace_back(name);
  }
  return true;
}

// Fills `settings` as it goes and may leave it half filled when it returns false, so the caller
// must discard it then.
bool read_settings(const element& root, ShardSettings& settings) {
  std::string_view sha, dtype, documents;
  uint64_t vocab = 0;
  // A missing outer key yields an error that the next lookup passes on, so "tokenizer" needs no
  // test of its own. The || chain stops at the first failure.
  if (root["tokenizer"]["sha256"].get(sha) || root["tokenizer"]["vocab_size"].get(vocab) ||
      root["dtype"].get(dtype) || root["shard_tokens"].get(settings.shard_tokens) ||
      root["group_bytes"].get(settings.group_bytes) || root["document_format"].get(documents))
    return false;
  // The views point into the parser's memory; assigning them to std::string members copies the
  // text, so the settings outlive the parser.
  settings.tokenizer_sha256 = sha;
  settings.vocab_size = vocab;
  settings.documents = documents;
  const std::optional<ElementType> type = id_type_of(dtype);
  if (!type) return false;
  settings.dtype = *type;
  // A manifest without a shard format is an earlier writer's, which wrote
  // .npy shards only.
  std::string_view format = shard_format_name(ShardFormat::Npy);
  // An absent key leaves "npy" in place, but a key that is present and not a string is an error,
  // not a reason to use the default.
  if (element value; !root["shard_format"].get(value) && value.get(format)) return false;
  const std::optional<ShardFormat> parsed = shard_format_of(format);
  if (!parsed) return false;
  settings.format = *parsed;
  // A manifest without the special-token setting (an older writer's, which
  // matched every special token) is no manifest of these settings.
  element allowed, disallowed;
  if (root["allowed_special"].get(allowed) || root["disallowed_special"].get(disallowed) ||
      !read_names(allowed, settings.special_tokens.allowed) ||
      !read_names(disallowed, settings.special_tokens.disallowed))
    return false;
  // ShardSettings holds this request normalized and its == compares member by member, so what was
  // read is brought to the same form before anyone compares it.
  settings.special_tokens = settings.special_tokens.normalized();
  // Absent in an earlier writer's manifest, which added no special tokens.
  for (const auto& [name, ids] : {std::pair{"document_prefix", &settings.document_prefix},
                                  std::pair{"document_suffix", &settings.document_suffix}}) {
    element value;
    // Absent leaves the list empty, which equals the default; present but not an array rejects the
    // manifest.
    if (root[name].get(value)) continue;
    simdjson::dom::array list;
    if (value.get(list)) return false;
    for (const element item : list) {
      uint64_t id = 0;
      // Ids are read as 64 bits and then range-checked, so that 4294967296 is refused instead of
      // being narrowed to 0. Negative numbers and fractions already fail in get().
      if (item.get(id) || id > UINT32_MAX) return false;
      ids->push_back(uint32_t(id));
    }
  }
  element eos;
  // The key itself is required: null states that the run had no end-of-document token, whereas a
  // missing key says nothing and is refused.
  if (root["eos"].get(eos)) return false;
  if (!eos.is_null()) {
    uint64_t id = 0;
    if (eos.get(id) || id > UINT32_MAX) return false;
    settings.eos = uint32_t(id);
  }
  return true;
}

// Appends to `group`, which must come in empty, and may leave it partly filled on failure. File
// names and paths are copied out of the parser's memory.
bool read_group(const element& record, GroupEntry& group) {
  simdjson::dom::array inputs, shards;
  if (record["group"].get(group.group) || record["inputs"].get(inputs) ||
      record["shards"].get(shards))
    return false;
  for (const element input : inputs) {
    InputFile file;
    std::string_view path;
    if (input["path"].get(path) || input["size"].get(file.size) ||
        input["mtime_ns"].get(file.mtime_ns))
      return false;
    file.path = path;
    group.inputs.push_back(std::move(file));
  }
  for (const element shard : shards) {
    ShardEntry entry;
    std::string_view tokens_file, offsets_file;
    if (shard["tokens_file"].get(tokens_file) || shard["offsets_file"].get(offsets_file) ||
        shard["documents"].get(entry.documents) || shard["tokens"].get(entry.tokens))
      return false;
    entry.tokens_file = tokens_file;
    entry.offsets_file = offsets_file;
    // Both checksums or neither (an earlier writer's manifest).
    element tokens_crc, offsets_crc;
    // Fetching a plain element succeeds for any value, so this tests presence only. A checksum of
    // null therefore counts as present and is then refused by the number check below.
    const bool has_tokens = !shard["tokens_crc32"].get(tokens_crc);
    const bool has_offsets = !shard["offsets_crc32"].get(offsets_crc);
    if (has_tokens != has_offsets) return false;
    if (has_tokens) {
      uint64_t a = 0, b = 0;
      if (tokens_crc.get(a) || offsets_crc.get(b) || a > UINT32_MAX || b > UINT32_MAX) return false;
      entry.tokens_crc32 = uint32_t(a);
      entry.offsets_crc32 = uint32_t(b);
    }
    group.shards.push_back(std::move(entry));
  }
  return true;
}

// The manifest a parsed document holds, or nullopt when it holds none.
std::optional<ShardManifest> manifest_of(const element& root) {
  // Built up locally and returned only when every part was read, so a caller gets a full manifest
  // or none. Nothing in it refers to the parser any more.
  ShardManifest manifest;
  if (!read_settings(root, manifest.settings)) return std::nullopt;
  simdjson::dom::array groups;
  if (root["groups"].get(groups)) return std::nullopt;
  for (const element record : groups) {
    GroupEntry group;
    if (!read_group(record, group)) return std::nullopt;
    manifest.groups.push_back(std::move(group));
  }
  // Required like the groups: without it a reader could not tell a finished run from one that
  // stopped partway.
  bool complete = false;
  if (root["complete"].get(complete)) return std::nullopt;
  manifest.complete = complete;
  return manifest;
}

} // namespace

// Flat leaves the switch and returns at the end, which gives every path a return value.
// shard_format_of searches by these names, so changing one also changes which manifests can be
// read.
std::string_view shard_format_name(ShardFormat format) {
  switch (format) {
  case ShardFormat::Npy: return "npy";
  case ShardFormat::Megatron: return "megatron";
  case ShardFormat::Flat: break;
  }
  return "flat";
}

std::optional<ElementType> id_type_of(std::string_view name) {
  // Just the types allowed for ids are tried, so "int64", the type of the offsets, gives nullopt.
  for (const ElementType type : {ElementType::UInt16, ElementType::UInt32, ElementType::Int32})
    if (name == element_name(type)) return type;
  return std::nullopt;
}

std::optional<ShardFormat> shard_format_of(std::string_view name) {
  for (const ShardFormat format : {ShardFormat::Npy, ShardFormat::Megatron, ShardFormat::Flat})
    if (name == shard_format_name(format)) return format;
  return std::nullopt;
}

std::string manifest_json(const ShardManifest& manifest) {
  const ShardSettings& s = manifest.settings;
  // The totals are summed from the shards on each write, so they agree with the list below them:
  // shards of 3 and 5 documents give 8. Reading skips both totals.
  uint64_t documents = 0, tokens = 0;
  for (const GroupEntry& group : manifest.groups) {
    for (const ShardEntry& shard : group.shards) {
      documents += shard.documents;
      tokens += shard.tokens;
    }
  }
  std::string out = "{\n  \"format\": \"token shards\",\n  \"version\": 1,\n";
  out += "  \"tokenizer\": {\"sha256\": " + json_string(s.tokenizer_sha256) +
         ", \"vocab_size\": " + std::to_string(s.vocab_size) + "},\n";
  out += "  \"shard_format\": " + json_string(shard_format_name(s.format)) + ",\n";
  out += "  \"dtype\": " + json_string(element_name(s.dtype)) + ",\n";
  out += "  \"eos\": " + (s.eos ? std::to_string(*s.eos) : std::string("null")) + ",\n";
  out += "  \"shard_tokens\": " + std::to_string(s.shard_tokens) + ",\n";
  out += "  \"group_bytes\": " + std::to_string(s.group_bytes) + ",\n";
  out += "  \"document_format\": " + json_string(s.documents) + ",\n";
  out += "  \"allowed_special\": " + names_json(s.special_tokens.allowed) + ",\n";
  out += "  \"disallowed_special\": " + names_json(s.special_tokens.disallowed) + ",\n";
  // Both lists are written even when empty, as [], in a fixed order. Ids 1 and 2 give [1, 2].
  for (const auto& [name, ids] : {std::pair{"document_prefix", &s.document_prefix},
                                  std::pair{"document_suffix", &s.document_suffix}}) {
    out += std::string("  \"") + name + "\": [";
    for (size_t i = 0; i < ids->size(); ++i) out += (i ? ", " : "") + std::to_string((*ids)[i]);
    out += "],\n";
  }
  out += "  \"complete\": " + std::string(manifest.complete ? "true" : "false") + ",\n";
  out += "  \"total_documents\": " + std::to_string(documents) + ",\n";
  out += "  \"total_tokens\": " + std::to_string(tokens) + ",\n";
  out += "  \"groups\": [\n";
  // The separator goes before every group but the first, since JSON allows no trailing comma.
  // Without groups the array holds only whitespace and still parses.
  for (size_t i = 0; i < manifest.groups.size(); ++i)
    out += (i ? ",\n" : "") + group_json(manifest.groups[i]);
  return out + "\n  ]\n}\n";
}

std::optional<ShardManifest> read_manifest(const std::string& directory) {
  // simdjson reads past the end of its input, so the file is loaded with that much spare room.
  // This is what permits the `false` in parse below, which tells it not to make a padded copy.
  auto text = file::read_file(directory + "/" + kManifestName, simdjson::SIMDJSON_PADDING);
  if (!text) return std::nullopt;
  simdjson::dom::parser parser;
  element root;
  if (parser.parse(text->data(), text->size(), false).get(root)) return std::nullopt;
  return manifest_of(root);
}

std::optional<ShardManifest> parse_manifest(std::string_view text) {
  simdjson::dom::parser parser;
  element root;
  // The caller's view promises no readable bytes after its end, so `true` lets simdjson copy the
  // text into a padded buffer when needed.
  if (parser.parse(text.data(), text.size(), true).get(root)) return std::nullopt;
  return manifest_of(root);
}

Result<void> write_manifest(const std::string& directory, const ShardManifest& manifest) {
  auto written = file::write_file(directory + "/" + kManifestName, manifest_json(manifest));
  if (!written) return written;
  // Renaming changes the directory, not just the file, so the directory is synced as well, and
  // only after the write has succeeded; otherwise a crash could bring back the old manifest.
  sync_directory(directory);
  return {};
}

} // namespace tessark::encode
