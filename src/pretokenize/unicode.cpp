/*
 * Builds the two packed tables that give a code point's class, from ICU's general categories and
 * the project's own White_Space test. Each builder describes its classes as steps of category mask
 * and value, which build_table spreads over a scratch array and then packs. The finished table is
 * published through an atomic pointer that the header's inline lookups read first, calling a
 * builder only while it is null. The tables stay allocated for the life of the process.
 */
#include "pretokenize/unicode.hpp"

#include <unicode/uchar.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace tessark::pretok {
namespace detail {

std::atomic<const uint8_t*> narrow_table{nullptr};
std::atomic<const uint8_t*> wide_table{nullptr};

namespace {

constexpr uint32_t kCodePoints = 0x110000;

// General-category masks over ICU's numbering (Cn 0, Lu 1, Ll 2, ...).
constexpr uint32_t kLetters = 0x3E;
constexpr uint32_t kNumbers = 0xE00;
constexpr uint32_t kMarks = 0x1C0;
// Bits 19 to 23, 28 and 29: ICU numbers the initial and final quote categories apart from the
// other punctuation.
constexpr uint32_t kPunctuation = 0x30F80000;
constexpr uint32_t kSymbols = 0x0F000000;

struct Fill {
  uint8_t* scratch;
  uint32_t categories;
  uint8_t value;
};

UBool fill_range(const void* context, UChar32 start, UChar32 limit, UCharCategory type) {
  const auto* fill = static_cast<const Fill*>(context);
  // The category is a bit position: Nd is 9 and 0xE00 has bit 9 set, so digits match kNumbers.
  // Returning true keeps the enumeration going.
  if (!(fill->categories >> type & 1)) return true;
  if (start < 0 || limit > UChar32(kCodePoints) || limit < start) std::abort();
  std::memset(fill->scratch + start, fill->value, size_t(limit - start));
  return true;
}

struct Step {
  uint32_t categories;
  uint8_t value;
};

// Fills one byte per code point with its class, then packs `bits` bits per
// code point. The packed table has one extra byte of Other entries so that
// kInvalidCodePoint can be looked up like any code point.
const uint8_t* build_table(const Step* steps, size_t count, uint8_t other, unsigned bits) {
  auto* scratch = new uint8_t[kCodePoints];
  std::memset(scratch, other, kCodePoints);
  for (size_t i = 0; i < count; ++i) {
    Fill fill{scratch, steps[i].categories, steps[i].value};
    u_enumCharTypes(fill_range, &fill);
  }
  // White_Space ("\s" in the split patterns) wins over the categories.
  for (uint32_t cp = 0; cp <= utf8::kLastWhiteSpace; ++cp) {
    // Both enums give Whitespace the value 2, so the narrow constant serves the wide table too.
    if (utf8::is_white_space(cp)) scratch[cp] = uint8_t(NarrowClass::Whitespace);
  }

  const unsigned per_byte = 8 / bits;
  const size_t size = kCodePoints / per_byte;
  auto* packed = new uint8_t[size + 1];
  for (size_t k = 0; k < size; ++k) {
    uint8_t byte = 0;
    // The lowest code point takes the lowest bits, as narrow_class and wide_class expect: at 2
    // bits, code point 5 sits in byte 1, bits 2 and 3.
    for (unsigned j = 0; j < per_byte; ++j)
      byte |= uint8_t(scratch[k * per_byte + j] << (j * bits));
    packed[k] = byte;
  }
  uint8_t padding = 0;
  for (unsigned j = 0; j < per_byte; ++j) padding |= uint8_t(other << (j * bits));
  packed[size] = padding;
  delete[] scratch;
  return packed;
}

std::once_flag narrow_once, wide_once;

} // namespace

const uint8_t* build_narrow_table() {
  // Threads that race here wait for the one build, so the load below finds the pointer set.
  std::call_once(narrow_once, [] {
    const Step steps[] = {{kLetters, uint8_t(NarrowClass::Letter)},
                          {kNumbers, uint8_t(NarrowClass::Number)}};
    narrow_table.store(build_table(steps, 2, uint8_t(NarrowClass::Other), 2),
                       std::memory_order_release);
  });
  return narrow_table.load(std::memory_order_acquire);
}

const uint8_t* build_wide_table() {
  std::call_once(wide_once, [] {
    const Step steps[] = {{kLetters, uint8_t(WideClass::Letter)},
                          {kNumbers, uint8_t(WideClass::Number)},
                          {kMarks, uint8_t(WideClass::Mark)},
                          {kPunctuation, uint8_t(WideClass::PunctOrSymbol)},
                          {kSymbols, uint8_t(WideClass::PunctOrSymbol)}};
    wide_table.store(build_table(steps, 5, uint8_t(WideClass::Other), 4),
                     std::memory_order_release);
  });
  return wide_table.load(std::memory_order_acquire);
}

} // namespace detail
} // namespace tessark::pretok
