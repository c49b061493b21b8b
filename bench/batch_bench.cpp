// The native batch driver against a plain loop over the documents with one
// tokenizer: shows what chunking, pooled workers, chunk outputs and
// reassembly cost on top of encoding, and how it scales with threads; and
// encode_files over the JSON Lines files themselves.
//
//   build/dev/batch_bench [--rounds N] [--threads N] [--rank r50k_base] [--only loop|batch|files]
//                         [--corpus file.jsonl]...
//
// --corpus (repeatable) replaces the shared corpus files.
#include "encode/bpe_batch.hpp"
#include "load_tokenizer/rank_file.hpp"
#include "test_data.hpp"

#include <oneapi/tbb/global_control.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace tessark;

namespace {

struct Usage {
  double user = 0, system = 0; // CPU seconds
  long faults = 0;             // minor page faults
};

Usage usage() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return {double(r.ru_utime.tv_sec) + double(r.ru_utime.tv_usec) / 1e6,
          double(r.ru_stime.tv_sec) + double(r.ru_stime.tv_usec) / 1e6, r.ru_minflt};
}

// Prints the call's rate per wall and per CPU second, and its system time
// and page faults: on a first call most of the system time is the kernel
// zeroing fresh pages.
template <class F> void timed(const char* what, double mb, F&& f) {
  const Usage before = usage();
  const auto start = std::chrono::steady_clock::now();
  const size_t tokens = f();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const Usage after = usage();
  const double user = after.user - before.user, system = after.system - before.system;
  std::printf("%-28s %8.1f MB/s wall %8.1f MB/s cpu %7.1f ms sys %7ld faults  %zu tokens\n", what,
              mb / wall, mb / (user + system), system * 1e3, after.faults - before.faults, tokens);
}

} // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  size_t threads = 0;
  std::string rank = "r50k_base";
  std::string only; // "loop", "batch" or "files": run that one alone (for profiling)
  std::vector<std::filesystem::path> corpus;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--threads")) threads = size_t(std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--rank")) rank = argv[i + 1];
    if (!std::strcmp(argv[i], "--only")) only = argv[i + 1];
    if (!std::strcmp(argv[i], "--corpus")) corpus.emplace_back(argv[i + 1]);
  }
  const auto dir = testing::data_dir();
  if (!dir) {
    std::fprintf(stderr, "reference data not found (TESSARK_DATA_DIR)\n");
    return 1;
  }
  std::optional<oneapi::tbb::global_control> limit;
  if (threads) limit.emplace(oneapi::tbb::global_control::max_allowed_parallelism, threads);
  auto tokenizer = load::load_rank_file(*dir / "tokenizers" / (rank + ".tiktoken"));
  if (!tokenizer) {
    std::fprintf(stderr, "%s\n", tokenizer.error().report().c_str());
    return 1;
  }
  std::vector<std::string> texts, paths;
  if (corpus.empty()) corpus = testing::corpus_files();
  for (const auto& file : corpus) {
    paths.push_back(file.string());
    for (auto& text : testing::read_jsonl_texts(file)) texts.push_back(std::move(text));
  }
  std::vector<std::string_view> docs(texts.begin(), texts.end());
  double mb = 0;
  for (const auto& d : docs) mb += double(d.size()) / 1e6;
  std::printf("%zu documents, %.1f MB, %zu pool threads\n", docs.size(), mb, pool_threads());

  bpe::Tokenizer alone = tokenizer->worker_copy();
  encode::BpeWorkerPool pool;
  for (int r = 0; r < rounds; ++r) {
    auto wanted = [&](const char* name) { return only.empty() || only == name; };
    if (wanted("loop"))
      timed("one tokenizer, a loop", mb, [&] {
        std::vector<uint32_t> ids;
        size_t n = 0;
        for (const auto& d : docs) {
          ids.clear();
          alone.encode_document(d, ids);
          n += ids.size();
        }
        return n;
      });
    if (wanted("batch"))
      timed("encode_batch", mb, [&] {
        auto rows = encode::encode_batch(*tokenizer, pool, docs);
        return rows ? rows->tokens.size() : 0;
      });
    if (wanted("files"))
      timed("encode_files (JSON Lines)", mb, [&] {
        auto rows = encode::encode_files(*tokenizer, pool, paths, input::DocumentFormat::jsonl());
        return rows ? rows->tokens.size() : 0;
      });
    if (r == 0) {
      const bpe::SharedPretokenCache& short_keys = tokenizer->shared_cache();
      const bpe::SharedPretokenCache& long_keys = tokenizer->shared_long_cache();
      std::printf("shared cache: %zu short pretokens in %zu slots, %zu long in %zu\n",
                  short_keys.entries(), short_keys.capacity(), long_keys.entries(),
                  long_keys.capacity());
    }
  }
  return 0;
}
