/*
 * Maps target names to their entry functions in one constant table, and ends the process when a
 * check fails.
 */
#include "fuzz_targets.hpp"

#include <cstdio>
#include <cstdlib>

namespace tessark::fuzz {

std::span<const Target> targets() {
  // Static storage keeps the returned span valid after the call.
  static constexpr Target kTargets[] = {
      {"tokenizer_json", tokenizer_json},
      {"rank_file", rank_file},
      {"charsmap", charsmap},
      {"jsonl", jsonl},
      {"decompress", decompress},
      {"separators", separators},
      {"encode", encode},
      {"counts_file", counts_file},
      {"manifest", manifest},
      {"saved_model", saved_model},
      {"directory_walk", directory_walk},
  };
  return kTargets;
}

void check_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  // Aborting, unlike a plain exit, raises SIGABRT, which libFuzzer reports as a crash.
  std::abort();
}

} // namespace tessark::fuzz
