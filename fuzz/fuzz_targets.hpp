// The fuzz targets: one entry function per reader, taking one input. A fault
// is a crash (a sanitizer report, or FUZZ_CHECK failing on a differential
// check), so the same function serves libFuzzer (fuzz/entry.cpp) and the
// replay of saved inputs in the native suite (tests/cpp/fuzz_regressions_test.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tessark::fuzz {

using Entry = int (*)(const uint8_t* data, size_t size);

int tokenizer_json(const uint8_t* data, size_t size);
int rank_file(const uint8_t* data, size_t size);
int charsmap(const uint8_t* data, size_t size);
int jsonl(const uint8_t* data, size_t size);
int decompress(const uint8_t* data, size_t size);
int separators(const uint8_t* data, size_t size);
int encode(const uint8_t* data, size_t size);
int counts_file(const uint8_t* data, size_t size);
int manifest(const uint8_t* data, size_t size);
int saved_model(const uint8_t* data, size_t size);
int directory_walk(const uint8_t* data, size_t size);

struct Target {
  std::string_view name; // also the folder of its seeds and saved inputs
  Entry run;
};

// Every target, by name.
std::span<const Target> targets();

[[noreturn]] void check_failed(const char* condition, const char* file, int line);

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

} // namespace tessark::fuzz

#define FUZZ_CHECK(condition)                                                                      \
  ((condition) ? void(0) : ::tessark::fuzz::check_failed(#condition, __FILE__, __LINE__))
