// Single-document encoding throughput of the byte-level engine, without the
// Python layer: every document of each corpus file encoded one by one, first
// with a fresh tokenizer (cold cache), then again (warm cache). Times are
// the thread's CPU time. The rows "merge" and "merge8" time the miss path
// alone (every distinct pretoken merged from its symbols, or from its bytes
// as the tokenizer does).
//
//   encode_bench [rank-file-name] [passes] [corpus-file-name] [encode]
//
// A first argument ending in ".json" is the path of a tokenizer.json (a
// byte-level model) instead of a rank file's name in the data folder.
// With a fourth argument "encode", only the encoding passes run (for
// profiling them); with "cold", only encoding too, every pass with a freshly
// loaded tokenizer (every pass a first pass; the loads are not timed).
#include "bpe/backtrack_merge.hpp"
#include "load_tokenizer/hf_byte_level.hpp"
#include "load_tokenizer/hf_reader.hpp"
#include "load_tokenizer/rank_file.hpp"
#include "test_data.hpp"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

using namespace tessark;

namespace {

// CPU time of this thread: on a shared machine, wall time mostly measures the
// other processes.
struct ThreadClock {
  using time_point = double;
  static double now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
  }
};

double seconds_since(double start) { return ThreadClock::now() - start; }

// The tokenizer of a rank file in the data folder, or of a tokenizer.json path.
Result<bpe::Tokenizer> load_tokenizer(const std::filesystem::path& dir, const std::string& name) {
  if (!name.ends_with(".json")) return load::load_rank_file(dir / "tokenizers" / name);
  auto json = hf::read_tokenizer_json(name);
  if (!json) return fail(std::move(json.error()));
  return hf::build_byte_level_tokenizer(*json);
}

bpe::ByteRemapping identity_remapping() {
  bpe::ByteRemapping identity;
  for (unsigned b = 0; b < 256; ++b) identity[b] = b;
  return identity;
}

} // namespace

int main(int argc, char** argv) {
  const auto dir = testing::data_dir();
  if (!dir) {
    std::fprintf(stderr, "reference data folder not found\n");
    return 1;
  }
  const std::string rank_name = argc > 1 ? argv[1] : "r50k_base.tiktoken";
  const int passes = argc > 2 ? std::atoi(argv[2]) : 2;
  const char* only = argc > 3 ? argv[3] : nullptr;
  const bool all_cold = argc > 4 && std::strcmp(argv[4], "cold") == 0;
  const bool encode_only = all_cold || (argc > 4 && std::strcmp(argv[4], "encode") == 0);

  auto start = ThreadClock::now();
  auto loaded = load_tokenizer(*dir, rank_name);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().report().c_str());
    return 1;
  }
  std::printf("%s loaded in %.1f ms\n", rank_name.c_str(), seconds_since(start) * 1e3);

  std::printf("%-20s %6s %12s %12s %10s\n", "file", "pass", "MB/s", "tokens", "arena ids");
  for (const auto& path : testing::corpus_files()) {
    if (only && path.filename() != only) continue;
    const auto docs = testing::read_jsonl_texts(path);
    size_t bytes = 0;
    for (const auto& d : docs) bytes += d.size();
    if (!encode_only) {
      // The floor: pretokenization alone.
      size_t pieces = 0;
      start = ThreadClock::now();
      for (const auto& d : docs) {
        pretok::for_each_piece(loaded->pretokenizer_kind(),
                               reinterpret_cast<const uint8_t*>(d.data()), d.size(),
                               [&](pretok::ByteSpan) { ++pieces; });
      }
      const double s = seconds_since(start);
      std::printf("%-20s %6s %12.1f %12zu\n", path.filename().c_str(), "scan",
                  double(bytes) / s / 1e6, pieces);
    }
    if (!encode_only) {
      // The miss path alone: every distinct pretoken merged from its bytes.
      std::vector<std::string> distinct;
      {
        std::unordered_set<std::string_view> seen;
        for (const auto& d : docs) {
          pretok::for_each_piece(loaded->pretokenizer_kind(),
                                 reinterpret_cast<const uint8_t*>(d.data()), d.size(),
                                 [&](pretok::ByteSpan p) {
                                   std::string_view piece(d.data() + p.start, p.end - p.start);
                                   if (seen.insert(piece).second) distinct.emplace_back(piece);
                                 });
        }
      }
      size_t piece_bytes = 0;
      for (const auto& p : distinct) piece_bytes += p.size();
      std::vector<bpe::TokenId> symbols;
      bpe::MergeWorkspace workspace;
      const auto remap = loaded->byte_remapping().value_or(identity_remapping());
      const bpe::MergeIndex index(loaded->merges(), loaded->byte_remapping(), loaded->vocab());
      // Merging from symbols (every pair looked up in the merge table), and
      // from bytes (the first pairs read from the byte pair array) as the
      // tokenizer does.
      for (const bool from_bytes : {false, true}) {
        start = ThreadClock::now();
        size_t produced = 0;
        for (int round = 0; round < 3; ++round) {
          for (const auto& p : distinct) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(p.data());
            if (from_bytes) {
              bpe::bpe_merge_bytes(loaded->merges(), index, loaded->byte_remapping(), bytes,
                                   p.size(), symbols, workspace);
            } else {
              symbols.resize(p.size());
              for (size_t i = 0; i < p.size(); ++i) symbols[i] = remap[bytes[i]];
              bpe::bpe_merge(loaded->merges(), symbols, workspace);
            }
            produced += symbols.size();
          }
        }
        const double s = seconds_since(start);
        std::printf("%-20s %6s %12.1f %12zu  (%zu distinct pretokens, %.0f ns each)\n",
                    path.filename().c_str(), from_bytes ? "merge8" : "merge",
                    3 * double(piece_bytes) / s / 1e6, produced / 3, distinct.size(),
                    s / 3 / double(distinct.size()) * 1e9);
      }
      // The walk, by length class against merge8, the same pretokens.
      start = ThreadClock::now();
      const auto walk = bpe::BacktrackMerge::build(loaded->merges(), index,
                                                   loaded->byte_remapping(), loaded->vocab());
      std::printf("walk tables built in %.1f ms%s\n", seconds_since(start) * 1e3,
                  walk ? "" : " (declined)");
      if (walk) {
        const size_t classes[] = {1, 4, 8, 16, 32, 64, size_t(1) << 40};
        std::vector<bpe::TokenId> expected;
        size_t wrong = 0, declined = 0;
        for (const auto& p : distinct) {
          const auto* bytes = reinterpret_cast<const uint8_t*>(p.data());
          bpe::bpe_merge_bytes(loaded->merges(), index, loaded->byte_remapping(), bytes, p.size(),
                               expected, workspace);
          if (!walk->merge(loaded->merges(), index, bytes, p.size(), symbols, workspace))
            ++declined;
          else if (symbols != expected)
            ++wrong;
        }
        std::printf("walk: %zu wrong, %zu declined of %zu\n", wrong, declined, distinct.size());
        for (size_t c = 0; c + 1 < std::size(classes); ++c) {
          std::vector<const std::string*> in_class;
          size_t class_bytes = 0;
          for (const auto& p : distinct) {
            if (p.size() >= classes[c] && p.size() < classes[c + 1]) {
              in_class.push_back(&p);
              class_bytes += p.size();
            }
          }
          if (in_class.empty()) continue;
          double took[2];
          for (int way = 0; way < 2; ++way) {
            start = ThreadClock::now();
            for (int round = 0; round < 3; ++round) {
              for (const std::string* p : in_class) {
                const auto* bytes = reinterpret_cast<const uint8_t*>(p->data());
                if (way == 0 ||
                    !walk->merge(loaded->merges(), index, bytes, p->size(), symbols, workspace))
                  bpe::bpe_merge_bytes(loaded->merges(), index, loaded->byte_remapping(), bytes,
                                       p->size(), symbols, workspace);
              }
            }
            took[way] = seconds_since(start) / 3 / double(in_class.size()) * 1e9;
          }
          std::printf(
              "  %5zu..%-5zu bytes %7zu pretokens (%5.1f MB): merge8 %6.0f ns, walk %6.0f ns\n",
              classes[c], std::min<size_t>(classes[c + 1] - 1, 99999), in_class.size(),
              double(class_bytes) / 1e6, took[0], took[1]);
        }
      }
    }
    bpe::Tokenizer tokenizer = loaded->worker_copy();
    std::vector<bpe::TokenId> ids;
    for (int pass = 0; pass < passes; ++pass) {
      if (all_cold && pass > 0) {
        auto fresh = load_tokenizer(*dir, rank_name);
        if (!fresh) return 1;
        tokenizer = fresh->worker_copy();
      }
      size_t tokens = 0;
      start = ThreadClock::now();
      for (const auto& d : docs) {
        ids.clear();
        tokenizer.encode_document(d, ids);
        tokens += ids.size();
      }
      const double s = seconds_since(start);
      std::printf("%-20s %6d %12.1f %12zu %10zu\n", path.filename().c_str(), pass + 1,
                  double(bytes) / s / 1e6, tokens, tokenizer.cache().arena_size());
    }
  }
  return 0;
}
