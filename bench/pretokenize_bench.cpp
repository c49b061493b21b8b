// Native pretokenization throughput: every document of each corpus file is
// scanned by each kind in each form (scalar matcher only, AVX2 block step,
// AVX-512 block step; DeepseekV3 has the scalar form only); prints one JSON
// object per (kind, file, form) with MB/s on one core: the thread's CPU time,
// best of --repeat passes.
//
//   pretokenize_bench [--kind NAME|all] [--form FORM] [--repeat N] [file.jsonl ...]
//
// NAME is a kind's key (kind_key: r50k, cl100k, ..., o200k) or "all"; --kind may
// be given several times (default: all kinds). FORM (scalar, avx2, avx512) limits
// the run to the forms named; --form may be given several times (default: all).
#include "pretokenize/pieces.hpp"
#include "test_data.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace tessark;
using namespace tessark::pretok;

namespace {

struct Form {
  const char* name;
  ScanForm form;
};

// CPU time of this thread: on a shared machine it leaves out the time the
// thread waits for a core, which wall-clock time would count.
double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

size_t count_pieces(const std::vector<std::string>& docs, PretokenizerKind kind, ScanForm form) {
  size_t pieces = 0;
  for (const std::string& doc : docs) {
    for_each_piece(kind, form, reinterpret_cast<const uint8_t*>(doc.data()), doc.size(),
                   [&](ByteSpan) { ++pieces; });
  }
  return pieces;
}

} // namespace

int main(int argc, char** argv) {
  int repeat = 5;
  std::vector<PretokenizerKind> kinds;
  std::vector<std::filesystem::path> files;
  std::vector<std::string_view> form_names;
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--repeat") == 0 && k + 1 < argc) {
      repeat = std::atoi(argv[++k]);
    } else if (std::strcmp(argv[k], "--form") == 0 && k + 1 < argc) {
      form_names.emplace_back(argv[++k]);
    } else if (std::strcmp(argv[k], "--kind") == 0 && k + 1 < argc) {
      const std::string_view name = argv[++k];
      if (name == "all") {
        kinds.assign(std::begin(kAllKinds), std::end(kAllKinds));
      } else if (const std::optional<PretokenizerKind> kind = kind_for_key(name)) {
        kinds.push_back(*kind);
      } else {
        std::fprintf(stderr, "unknown kind %s\n", argv[k]);
        return 2;
      }
    } else {
      files.emplace_back(argv[k]);
    }
  }
  if (kinds.empty()) kinds.assign(std::begin(kAllKinds), std::end(kAllKinds));
  if (files.empty()) files = testing::corpus_files();
  if (files.empty()) {
    std::fprintf(stderr, "no corpus files (set TESSARK_DATA_DIR or pass paths)\n");
    return 1;
  }
  const Form forms[] = {
      {"scalar", ScanForm::Scalar}, {"avx2", ScanForm::Avx2}, {"avx512", ScanForm::Avx512}};
  for (const auto& file : files) {
    const std::vector<std::string> docs = testing::read_jsonl_texts(file);
    size_t bytes = 0;
    for (const std::string& d : docs) bytes += d.size();
    for (const PretokenizerKind kind : kinds) {
      for (const Form& form : forms) {
        if (!scan_form_available(form.form)) continue;
        if (!form_names.empty() && std::find(form_names.begin(), form_names.end(),
                                             std::string_view(form.name)) == form_names.end())
          continue;
        if (form.form != ScanForm::Scalar && !kernels_for(kind, form.form).step) continue;
        size_t pieces = count_pieces(docs, kind, form.form); // warm-up (tables, caches)
        double best = 1e30;
        for (int r = 0; r < repeat; ++r) {
          const double t0 = thread_seconds();
          pieces = count_pieces(docs, kind, form.form);
          best = std::min(best, thread_seconds() - t0);
        }
        std::printf("{\"kind\": \"%s\", \"file\": \"%s\", \"form\": \"%s\", \"bytes\": %zu, "
                    "\"pieces\": %zu, \"seconds\": %.6f, \"mb_per_s\": %.1f}\n",
                    kind_key(kind).c_str(), file.filename().c_str(), form.name, bytes, pieces, best,
                    bytes / best / 1e6);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
