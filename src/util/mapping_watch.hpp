// Read-only file mappings whose pages may vanish underneath. When another
// process truncates a mapped file, reading the mapping past the file's new
// end raises SIGBUS, which kills the process. A watched mapping's lost pages
// are replaced with zero pages by a SIGBUS handler and the watch is marked;
// the reader asks the watch when it is done and reports the file as changed.
// Reads through the mapping cost nothing more: the handler runs only on a
// fault, and a fault outside every watched mapping goes on to the handler
// that was there before (or kills the process as it would have).
#pragma once

#include <cstddef>
#include <utility>

namespace tessark::file {

class MappingWatch {
public:
  MappingWatch() = default;
  MappingWatch(MappingWatch&& other) noexcept : slot_(std::exchange(other.slot_, -1)) {}
  MappingWatch& operator=(MappingWatch&& other) noexcept;
  MappingWatch(const MappingWatch&) = delete;
  MappingWatch& operator=(const MappingWatch&) = delete;
  ~MappingWatch();

  // Watches the mapping [base, base + size) (installing the handler if it is
  // not in place). An inactive watch when every slot is taken: the caller
  // then reads the file instead of mapping it. End the watch before
  // unmapping.
  static MappingWatch watch(const void* base, size_t size);

  bool active() const { return slot_ >= 0; }
  // Some page of the mapping was gone (the file shrank) and was read as zeros.
  bool lost_pages() const;

private:
  explicit MappingWatch(int slot) : slot_(slot) {}
  void end();

  int slot_ = -1;
};

} // namespace tessark::file
