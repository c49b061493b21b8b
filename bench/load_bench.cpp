// Loading throughput: the shared corpus (all files concatenated) is written
// to a temporary folder plain, gzip- and zstd-compressed, then loaded with
// load_files (mapping + touching every page; ISA-L inflate; zstd), decoded
// as streams, and read as JSON Lines documents. zlib's inflate of the same
// .gz runs as the reference for the gzip decoder. MB/s of decoded bytes per
// wall-clock second and per CPU second of the process (the latter is steady
// on a shared machine), best of --repeat runs; one JSON object per row on
// stdout, the table on stderr, everything also in bench/out/load_bench.json.
//
//   load_bench [--repeat N] [--copies K]
#include "input/file_source.hpp"
#include "input/jsonl.hpp"
#include "test_data.hpp"
#include "util/thread_pool.hpp"

#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace tessark;
using namespace tessark::input;

namespace {

// Wall time on the steady clock, which clock adjustments don't move.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// This clock adds up all threads of the process, so a parallel load can use more CPU seconds than
// wall seconds.
double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// Compresses in a single deflate call: deflateBound sizes the output for the worst case, so
// Z_FINISH can complete without a loop, and the string is then cut to the bytes written. In the
// window bits, 15 is the largest window and the added 16 asks zlib for a gzip wrapper instead of
// its own.
std::string gzip(std::string_view data, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, uLong(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The buffer starts at zstd's worst-case size and is cut to the size that ZSTD_compress returns.
std::string zstd(std::string_view data, int level) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level));
  return out;
}

// zlib's inflate of a whole single-member gzip buffer (reference only).
size_t zlib_inflate(std::string_view gz, std::string& out) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = uInt(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  // One call is enough only if out already has room for the whole decoded data; when the stream's
  // end isn't reached, the result is 0.
  const int ret = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  return ret == Z_STREAM_END ? z.total_out : 0;
}

// Reads every page so that a mapping is really paged in.
uint64_t touch(std::string_view bytes) {
  uint64_t sum = 0;
  // One byte per 4096 is enough to fault a page in: 10000 bytes are read at offsets 0, 4096 and
  // 8192. The sum gives the caller a result that depends on every read.
  for (size_t i = 0; i < bytes.size(); i += 4096) sum += uint8_t(bytes[i]);
  return sum;
}

// One workload and its fastest run. The bests start at 1e30 so that the first run replaces them,
// and they are kept apart, so they may come from different runs.
struct Row {
  std::string name;
  double bytes = 0; // decoded bytes per run
  double best = 1e30;
  double best_cpu = 1e30;
};

// Each workload stores its result here. A volatile write can't be optimized away, which keeps the
// work behind it alive.
volatile uint64_t sink;

} // namespace

int main(int argc, char** argv) {
  int repeat = 3;
  int copies = 4;
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--repeat") == 0 && k + 1 < argc) repeat = std::atoi(argv[++k]);
    if (std::strcmp(argv[k], "--copies") == 0 && k + 1 < argc) copies = std::atoi(argv[++k]);
  }
  const auto files = testing::corpus_files();
  if (files.empty()) {
    std::fprintf(stderr, "no corpus files (set TESSARK_DATA_DIR)\n");
    return 1;
  }
  std::string corpus;
  for (const auto& f : files) corpus += read_file(f);

  std::string folder = (std::filesystem::temp_directory_path() / "load-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the paths below must be built after this call.
  if (!mkdtemp(folder.data())) return 1;
  const std::string plain = folder + "/corpus.jsonl";
  const std::string gz_path = folder + "/corpus.jsonl.gz";
  const std::string zst_path = folder + "/corpus.jsonl.zst";
  const std::string gz = gzip(corpus, 6);
  const std::string zst = zstd(corpus, 3);
  write_file(plain, corpus);
  write_file(gz_path, gz);
  write_file(zst_path, zst);
  // The same compressed bytes under several names, giving load_files separate files that it can
  // decode side by side.
  std::vector<std::string> gz_copies, zst_copies;
  for (int c = 0; c < copies; ++c) {
    gz_copies.push_back(folder + "/copy" + std::to_string(c) + ".jsonl.gz");
    zst_copies.push_back(folder + "/copy" + std::to_string(c) + ".jsonl.zst");
    write_file(gz_copies.back(), gz);
    write_file(zst_copies.back(), zst);
  }
  std::fprintf(stderr, "corpus %.1f MB, gzip -6 %.1f MB, zstd -3 %.1f MB, %zu pool threads\n",
               corpus.size() / 1e6, gz.size() / 1e6, zst.size() / 1e6, pool_threads());

  const double n = double(corpus.size());
  // Allocated once, ahead of the timing, so the zlib row measures inflating and not the
  // allocation.
  std::string scratch(corpus.size() + 1, '\0');
  // Workloads are only registered here and run later. Their lambdas capture locals of main by
  // reference, so those locals must stay alive and in place until the timing loop ends.
  std::vector<std::pair<Row, std::function<void()>>> rows;
  auto add = [&](std::string name, double bytes, std::function<void()> run) {
    rows.push_back({Row{std::move(name), bytes}, std::move(run)});
  };
  // Loads the paths and touches every page of the results. The loaded files are released when the
  // lambda returns, so the time of a row includes giving them back. A failed load ends the program
  // rather than leaving a misleading rate.
  auto load = [](const std::vector<std::string>& paths) {
    auto loaded = load_files(paths);
    if (!loaded) {
      std::fprintf(stderr, "%s\n", loaded.error().message().c_str());
      std::exit(1);
    }
    uint64_t sum = 0;
    for (const auto& f : *loaded) sum += touch(f.bytes());
    sink = sum;
  };
  add("load_files plain (mmap, 1 byte/page)", n, [&] { load({plain}); });
  add("load_files gzip (ISA-L)", n, [&] { load({gz_path}); });
  add("zlib inflate (reference)", n, [&] { sink = zlib_inflate(gz, scratch); });
  add("load_files zstd", n, [&] { load({zst_path}); });
  // Rated by all the decoded bytes: 4 copies of a 50 MB corpus count as 200 MB.
  add("load_files gzip x" + std::to_string(copies) + " (parallel)", n * copies,
      [&] { load(gz_copies); });
  add("load_files zstd x" + std::to_string(copies) + " (parallel)", n * copies,
      [&] { load(zst_copies); });
  // Decodes a file through one reused 64 KiB block, so memory use doesn't grow with the decoded
  // size; a read of 0 bytes marks the end.
  auto stream_all = [&](const std::string& path, Compression c) {
    auto stream = open_stream(path, c);
    std::string block(size_t(64) << 10, '\0');
    uint64_t total = 0;
    for (;;) {
      auto got = (*stream)->read(block);
      if (!got || *got == 0) break;
      total += *got;
    }
    sink = total;
  };
  add("open_stream gzip, 64 KiB reads", n, [&] { stream_all(gz_path, Compression::Gzip); });
  add("open_stream zstd, 64 KiB reads", n, [&] { stream_all(zst_path, Compression::Zstd); });
  // Loaded once outside the row, which therefore times only the JSON Lines parsing. It must
  // outlive the lambda that reads its bytes.
  auto mapped = LoadedFile::load(plain);
  add("JsonlDocuments over the mapping", n, [&] {
    JsonlDocuments docs(mapped->bytes(), "text");
    uint64_t total = 0;
    // Two layers to check: an empty d means there are no more documents, an empty *d means that
    // this one failed. The total counts text bytes, while the row is rated by the full JSON size
    // n.
    while (auto d = docs.next()) {
      if (!*d) break;
      total += (*d)->size();
    }
    sink = total;
  });
  add("StreamJsonlDocuments over zstd", n, [&] {
    // Opened inside the run, since a stream is used up by reading; each repeat has to decode from
    // the start.
    auto stream = open_stream(zst_path, Compression::Zstd);
    StreamJsonlDocuments docs(**stream, "text");
    uint64_t total = 0;
    while (auto d = docs.next()) {
      if (!*d) break;
      total += (*d)->size();
    }
    sink = total;
  });

  // Each round runs every workload once, instead of repeating one workload back to back, so a
  // short disturbance of the machine is less likely to spoil all the runs of one row.
  for (int r = 0; r < repeat; ++r) {
    for (auto& [row, run] : rows) {
      const double c0 = cpu_seconds();
      const auto t0 = std::chrono::steady_clock::now();
      run();
      row.best = std::min(row.best, seconds_since(t0));
      row.best_cpu = std::min(row.best_cpu, cpu_seconds() - c0);
    }
  }

  // An ofstream doesn't create missing folders, so the folder has to exist before the file is
  // opened.
  std::filesystem::create_directories(std::filesystem::path(TESSARK_SOURCE_DIR) / "bench" / "out");
  std::ofstream json(std::filesystem::path(TESSARK_SOURCE_DIR) / "bench" / "out" /
                     "load_bench.json");
  json << "[\n";
  std::fprintf(stderr, "%-40s %9s %9s %12s\n", "workload", "seconds", "MB/s", "MB/CPU-s");
  for (size_t k = 0; k < rows.size(); ++k) {
    const Row& row = rows[k].first;
    const double mbs = row.bytes / row.best / 1e6;
    // The floor of one microsecond avoids dividing by zero when a run is too short for the CPU
    // clock.
    const double mb_cpu = row.bytes / std::max(row.best_cpu, 1e-6) / 1e6;
    std::fprintf(stderr, "%-40s %9.3f %9.0f %12.0f\n", row.name.c_str(), row.best, mbs, mb_cpu);
    char line[320];
    // Names go into the JSON unescaped, so a workload name must not contain quotes or backslashes.
    std::snprintf(line, sizeof line,
                  "{\"workload\": \"%s\", \"seconds\": %.4f, \"mb_per_s\": %.1f, "
                  "\"mb_per_cpu_s\": %.1f}",
                  row.name.c_str(), row.best, mbs, mb_cpu);
    std::printf("%s\n", line);
    // JSON allows no comma after the last element, so the last row gets only a newline.
    json << "  " << line << (k + 1 < rows.size() ? ",\n" : "\n");
  }
  json << "]\n";
  std::filesystem::remove_all(folder);
  return 0;
}
