// Native phases of BPE training on the shared corpus (documents joined by
// <|endoftext|>): pretoken counting with 1 and all threads, word building, and
// the merge loop. Prints one JSON object per phase (best of N for counting).
//
//   train_bench [--vocab-size 32000] [--repeat 3]
#include "bpe_train/merge_loop.hpp"
#include "bpe_train/pretoken_counts.hpp"
#include "test_data.hpp"

#include <oneapi/tbb/task_arena.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

using namespace tessark;

namespace {
// CPU seconds (user + system) used by the whole process so far.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Seconds and microseconds are summed separately and need no carry: 2 s + 3 s with 600000 us +
  // 700000 us gives 5 + 1.3 = 6.3.
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
} // namespace

int main(int argc, char** argv) {
  uint64_t vocab_size = 32000;
  int repeat = 3;
  // Options are read in name and value pairs, so an unknown name is skipped along with its value,
  // and a last name without a value is ignored.
  for (int k = 1; k + 1 < argc; k += 2) {
    if (std::strcmp(argv[k], "--vocab-size") == 0)
      vocab_size = std::strtoull(argv[k + 1], nullptr, 10);
    if (std::strcmp(argv[k], "--repeat") == 0) repeat = std::atoi(argv[k + 1]);
  }
  const auto files = testing::corpus_files();
  if (files.empty()) {
    std::fprintf(stderr, "no corpus files (set TESSARK_DATA_DIR)\n");
    return 1;
  }
  std::string text;
  for (const auto& file : files) {
    for (const std::string& doc : testing::read_jsonl_texts(file)) {
      // The separator goes in only once there is text before it, so the joined text never starts
      // with one.
      if (!text.empty()) text += "<|endoftext|>";
      text += doc;
    }
  }
  const int all = oneapi::tbb::this_task_arena::max_concurrency();
  for (int threads : {1, all}) {
    // The arena caps how many threads work inside execute(), so the same call is measured with 1
    // thread and then with the default maximum.
    oneapi::tbb::task_arena arena(threads);
    double best = 1e30;
    size_t distinct = 0;
    for (int r = 0; r < repeat; ++r) {
      arena.execute([&] {
        const auto t0 = std::chrono::steady_clock::now();
        // The temporary result is destroyed at the end of this statement, so the time taken below
        // includes freeing it.
        distinct = bpe_train::count_pretokens(text, "<|endoftext|>", pretok::PretokenizerKind::R50k)
                       .size();
        best = std::min(best, seconds_since(t0));
      });
    }
    std::printf("{\"phase\": \"counting\", \"threads\": %d, \"bytes\": %zu, \"distinct\": %zu, "
                "\"seconds\": %.4f, \"mb_per_s\": %.0f}\n",
                threads, text.size(), distinct, best, text.size() / best / 1e6);
    // With a maximum of 1 the list is {1, 1}; stopping here prints that row once.
    if (threads == all) break;
  }
  for (int threads : {1, all}) {
    oneapi::tbb::task_arena arena(threads);
    arena.execute([&] {
      bpe_train::WordCounts counts;
      counts.counts =
          bpe_train::count_pretokens(text, "<|endoftext|>", pretok::PretokenizerKind::R50k);
      // The clock starts after the counting, which is repeated for each arena but left out of both
      // times.
      auto t0 = std::chrono::steady_clock::now();
      auto words = bpe_train::build_words(counts);
      const double build = seconds_since(t0);
      bpe_train::TrainOptions options;
      options.vocab_size = vocab_size;
      options.special_tokens = {"<|endoftext|>"};
      t0 = std::chrono::steady_clock::now();
      const double cpu0 = cpu_seconds();
      // The loop consumes the words, so each thread count builds its own and runs once, with no
      // best of several. CPU over wall time gives the average number of busy cores: 8 s over 2 s
      // means 4.
      const auto result = bpe_train::run_merge_loop(std::move(*words), options, silent_reporter());
      const double merge = seconds_since(t0);
      const double cpu = cpu_seconds() - cpu0;
      std::printf("{\"phase\": \"words+merges\", \"threads\": %d, \"build_words_s\": %.4f, "
                  "\"merge_loop_s\": %.4f, \"merge_loop_cpu_s\": %.4f, \"merges\": %zu}\n",
                  threads, build, merge, cpu, result.merges.size());
    });
    if (threads == all) break;
  }
  return 0;
}
