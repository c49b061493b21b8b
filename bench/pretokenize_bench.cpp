// Native pretokenization throughput: every document of each corpus file is
// scanned with each form (scalar matcher only, AVX2 block step, AVX-512 block
// step); prints one JSON object per (file, form) with MB/s on one core.
//
//   pretokenize_bench [--kind r50k] [--repeat N] [file.jsonl ...]
#include "pretokenize/fast/mask.hpp"
#include "pretokenize/mod.hpp"
#include "test_data.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace tessark;
using namespace tessark::pretok;

namespace {

struct Form {
  const char* name;
  Isa isa;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

size_t count_pieces(const std::vector<std::string>& docs, BlockStep step) {
  size_t pieces = 0;
  for (const std::string& doc : docs) {
    R50kPieces it(reinterpret_cast<const uint8_t*>(doc.data()), doc.size(), 0, step);
    ByteSpan piece;
    while (it.next(piece)) ++pieces;
  }
  return pieces;
}

} // namespace

int main(int argc, char** argv) {
  int repeat = 5;
  std::vector<std::filesystem::path> files;
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--repeat") == 0 && k + 1 < argc) {
      repeat = std::atoi(argv[++k]);
    } else {
      files.emplace_back(argv[k]);
    }
  }
  if (files.empty()) files = testing::corpus_files();
  if (files.empty()) {
    std::fprintf(stderr, "no corpus files (set TESSARK_DATA_DIR or pass paths)\n");
    return 1;
  }
  const Form forms[] = {{"scalar", Isa::Scalar}, {"avx2", Isa::Avx2}, {"avx512", Isa::Avx512}};
  for (const auto& file : files) {
    const std::vector<std::string> docs = testing::read_jsonl_texts(file);
    size_t bytes = 0;
    for (const std::string& d : docs) bytes += d.size();
    for (const Form& form : forms) {
      if (!isa_supported(form.isa)) continue;
      const BlockStep step = r50k_block_step(form.isa);
      size_t pieces = count_pieces(docs, step); // warm-up (class tables, caches)
      double best = 1e30;
      for (int r = 0; r < repeat; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        pieces = count_pieces(docs, step);
        best = std::min(best, seconds_since(t0));
      }
      std::printf("{\"kind\": \"r50k\", \"file\": \"%s\", \"form\": \"%s\", \"bytes\": %zu, "
                  "\"pieces\": %zu, \"seconds\": %.6f, \"mb_per_s\": %.1f}\n",
                  file.filename().c_str(), form.name, bytes, pieces, best, bytes / best / 1e6);
    }
  }
  return 0;
}
