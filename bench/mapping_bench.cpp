// What watching a mapped input costs (the guard that turns a file truncated
// underneath into an error instead of SIGBUS): files mapped through the
// watched loader against a bare mmap of the same files, every page read, and
// the encoding of the same bytes as the measure of the work a file brings.
// Two sets: the corpus files whole, and small 4 KiB files (the most mappings
// per byte). Times are the thread's CPU time (system time included), the
// best of several alternating rounds.
//
//   mapping_bench [small-file-count]
#include "input/file_source.hpp"
#include "load_tokenizer/rank_file.hpp"
#include "test_data.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace tessark;
namespace fs = std::filesystem;

namespace {

double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Reads one byte of every page, as a reader going through the file would.
uint64_t touch(std::string_view bytes) {
  uint64_t sum = 0;
  for (size_t i = 0; i < bytes.size(); i += 4096) sum += uint8_t(bytes[i]);
  return sum;
}

uint64_t map_watched(const std::vector<std::string>& paths) {
  uint64_t sum = 0;
  for (const std::string& path : paths) {
    auto file = input::LoadedFile::map(path);
    if (!file) std::abort();
    sum += touch(file->bytes());
    if (file->lost_pages()) std::abort();
  }
  return sum;
}

uint64_t map_bare(const std::vector<std::string>& paths) {
  uint64_t sum = 0;
  for (const std::string& path : paths) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || ::fstat(fd, &info) != 0) std::abort();
    const auto size = size_t(info.st_size);
    void* base = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (base == MAP_FAILED) std::abort();
    sum += touch({static_cast<const char*>(base), size});
    ::munmap(base, size);
  }
  return sum;
}

uint64_t encode_all(bpe::Tokenizer& tokenizer, const std::vector<std::string>& paths) {
  uint64_t tokens = 0;
  std::vector<bpe::TokenId> ids;
  for (const std::string& path : paths) {
    auto file = input::LoadedFile::map(path);
    if (!file) std::abort();
    ids.clear();
    tokenizer.encode_document(file->bytes(), ids);
    tokens += ids.size();
  }
  return tokens;
}

template <class Work> double best_seconds(int rounds, Work&& work) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const double start = thread_seconds();
    work();
    best = std::min(best, thread_seconds() - start);
  }
  return best;
}

} // namespace

int main(int argc, char** argv) {
  const auto dir = testing::data_dir();
  if (!dir) {
    std::fprintf(stderr, "reference data folder not found\n");
    return 1;
  }
  const size_t small_count = argc > 1 ? size_t(std::atol(argv[1])) : 2000;
  auto loaded = load::load_rank_file(*dir / "tokenizers" / "r50k_base.tiktoken");
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().report().c_str());
    return 1;
  }
  bpe::Tokenizer tokenizer = loaded->worker_copy();

  std::vector<std::string> corpus;
  for (const auto& path : testing::corpus_files()) corpus.push_back(path.string());

  // Small files cut from the corpus text, in a folder of their own.
  const fs::path small_dir =
      fs::temp_directory_path() / ("mapping_bench_" + std::to_string(getpid()));
  fs::create_directories(small_dir);
  std::vector<std::string> small;
  {
    std::string text;
    for (const auto& path : testing::corpus_files()) {
      for (const auto& doc : testing::read_jsonl_texts(path)) text += doc;
      if (text.size() > small_count * 4096) break;
    }
    for (size_t k = 0; k < small_count && (k + 1) * 4096 <= text.size(); ++k) {
      std::string name = std::to_string(k);
      name += ".txt";
      small.push_back((small_dir / name).string());
      std::ofstream(small.back(), std::ios::binary).write(text.data() + k * 4096, 4096);
    }
  }

  std::printf("%-14s %7s %14s %14s %14s %16s\n", "files", "count", "watched us/f", "bare us/f",
              "encode us/f", "guard / work");
  for (const auto& [name, paths] :
       {std::pair{"corpus", &corpus}, std::pair{"4 KiB each", &small}}) {
    encode_all(tokenizer, *paths); // page cache and pretoken cache warm
    double watched = 1e30, bare = 1e30;
    for (int r = 0; r < 5; ++r) {
      watched = std::min(watched, best_seconds(1, [&] { map_watched(*paths); }));
      bare = std::min(bare, best_seconds(1, [&] { map_bare(*paths); }));
    }
    // Mapped and encoded with a warm cache: the least work a file brings, so
    // the guard's largest share.
    const double encode = best_seconds(2, [&] { encode_all(tokenizer, *paths); });
    const double n = double(paths->size());
    std::printf("%-14s %7zu %14.2f %14.2f %14.2f %15.2f%%\n", name, paths->size(),
                watched / n * 1e6, bare / n * 1e6, encode / n * 1e6,
                std::max(0.0, watched - bare) / encode * 100);
  }
  fs::remove_all(small_dir);
  return 0;
}
