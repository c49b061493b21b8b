#include "input/file_source.hpp"

#include "util/file.hpp"
#include "util/thread_pool.hpp"
#include "util/utf8.hpp"

#include <isa-l/igzip_lib.h>
#include <zstd.h>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

namespace tessark::input {

namespace {

// A growable malloc'd byte buffer; realloc of large blocks remaps pages
// instead of copying them, so doubling costs little.
class GrowBuffer {
public:
  explicit GrowBuffer(bool huge_pages = false) : huge_pages_(huge_pages) {}
  GrowBuffer(const GrowBuffer&) = delete;
  GrowBuffer& operator=(const GrowBuffer&) = delete;
  ~GrowBuffer() { std::free(data_); }

  bool reserve(size_t capacity) {
    if (capacity <= capacity_) return true;
    // When realloc fails, the old block stays valid and owned by data_, so the bytes gathered so
    // far are kept and freed as usual.
    void* grown = std::realloc(data_, capacity);
    if (!grown) return false;
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
    advise_huge_pages();
    return true;
  }
  // Room for at least `extra` more bytes, growing geometrically.
  bool make_room(size_t extra) {
    if (capacity_ - size_ >= extra) return true;
    // The larger of the two also covers the first call, where capacity_ is 0 and doubling it gives
    // nothing.
    return reserve(std::max(size_ + extra, capacity_ * 2));
  }
  // Hands the block to the caller, who must free it with std::free; the destructor then finds a
  // null pointer. Slack above a sixteenth of the size plus 4096 bytes is given back first, so
  // 1,600,000 bytes in use tolerate 104,096 spare. If shrinking fails, the larger block is handed
  // over as it is.
  char* release() {
    if (data_ && capacity_ > size_ + size_ / 16 + 4096) {
      if (void* fit = std::realloc(data_, std::max<size_t>(size_, 1)))
        data_ = static_cast<char*>(fit);
    }
    capacity_ = 0;
    return std::exchange(data_, nullptr);
  }
  char* data() { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  void grow_size(size_t n) { size_ += n; }

private:
  // A decoded file is written once, front to back, into fresh memory: with
  // 2 MiB pages it takes a few hundred page faults instead of one per 4 KiB.
  // Measured on the corpus: ISA-L inflate 940 -> 1100 MB per CPU second;
  // zstd got slightly slower (1330 -> 1240), so it is not asked for there.
  void advise_huge_pages() {
    constexpr size_t kHuge = size_t(2) << 20;
    // A huge page needs an aligned stretch of 2 MiB, which a block of 4 MiB or more is sure to
    // contain.
    if (!huge_pages_ || capacity_ < 2 * kHuge) return;
    const uintptr_t page = 4096;
    // madvise needs a page-aligned start, so the range is rounded inwards to pages lying wholly in
    // the block.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data_) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data_) + capacity_) & ~(page - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool huge_pages_;
};

// A source of compressed input for the decoders: next() returns the next
// block, empty at the end.
using Refill = std::function<Result<std::span<const uint8_t>>()>;

// Every member of a gzip file, decoded with ISA-L's inflate. After a member,
// NUL padding is skipped; anything else must be the next member's header.
class GzipDecoder {
public:
  GzipDecoder() : state_(std::make_unique<inflate_state>()) { isal_inflate_init(state_.get()); }

  // Returns 0 only for an empty span or once the last member has ended, so callers can take 0 for
  // the end. next_in and avail_in live on in state_ between calls: a block from refill must stay
  // valid until it is used up, which is when the next one is fetched.
  Result<size_t> read(std::span<char> out, const Refill& refill) {
    if (done_ || out.empty()) return 0;
    inflate_state& st = *state_;
    constexpr size_t kMaxStep = size_t(1) << 30; // ISA-L counts in 32 bits
    st.next_out = reinterpret_cast<uint8_t*>(out.data());
    st.avail_out = uint32_t(std::min(out.size(), kMaxStep));
    while (st.avail_out > 0) {
      if (st.avail_in == 0 && !eof_) {
        auto block = refill();
        if (!block) return fail(std::move(block.error()));
        if (block->empty()) {
          eof_ = true;
        } else {
          st.next_in = const_cast<uint8_t*>(block->data());
          st.avail_in = uint32_t(block->size());
        }
      }
      if (between_members_) {
        // NULs count as padding only after a member. At the very start of the input they reach the
        // magic byte check below and fail it.
        if (started_) {
          while (st.avail_in > 0 && *st.next_in == 0) {
            ++st.next_in;
            --st.avail_in;
          }
        }
        if (st.avail_in == 0) {
          // A block may end inside the padding, so the next one is fetched before deciding. Input
          // without a single byte also ends here, decoded to nothing.
          if (!eof_) continue;
          done_ = true;
          break;
        }
        // Every member starts with the gzip magic bytes (checked here so that
        // short trailing garbage is not taken for a truncated header).
        if (*st.next_in != 0x1F) return fail("invalid gzip header", ErrorKind::OS);
        // The input and output positions are saved and put back around the reset, so the new
        // member continues at the same input byte and writes right behind the previous member's
        // output.
        uint8_t* next_in = st.next_in;
        const uint32_t avail_in = st.avail_in;
        uint8_t* next_out = st.next_out;
        const uint32_t avail_out = st.avail_out;
        isal_inflate_reset(&st);
        st.crc_flag = ISAL_GZIP;
        st.next_in = next_in;
        st.avail_in = avail_in;
        st.next_out = next_out;
        st.avail_out = avail_out;
        between_members_ = false;
        started_ = true;
      }
      const uint32_t in_before = st.avail_in, out_before = st.avail_out;
      const int ret = isal_inflate(&st);
      if (ret < 0) return fail(reason(ret), ErrorKind::OS);
      // Input and room left but nothing done: never loop on it.
      if (st.avail_in == in_before && st.avail_out == out_before && st.avail_in > 0 &&
          st.block_state != ISAL_BLOCK_FINISH)
        return fail("corrupt deflate stream", ErrorKind::OS);
      // The member may end just as the output fills up. The flag then carries over to the next
      // read(), which looks for another header or the end of the input.
      if (st.block_state == ISAL_BLOCK_FINISH) {
        between_members_ = true;
        continue;
      }
      // This test comes before the one for truncation: with the input used up, a full output may
      // still leave decoded bytes waiting. Only spare room at the end of the input shows that the
      // stream was cut short.
      if (st.avail_out == 0) break;
      if (st.avail_in == 0 && eof_) return fail("unexpected end of gzip stream", ErrorKind::OS);
    }
    return size_t(reinterpret_cast<char*>(st.next_out) - out.data());
  }

private:
  static std::string reason(int ret) {
    switch (ret) {
    case ISAL_INVALID_WRAPPER:
    case ISAL_UNSUPPORTED_METHOD: return "invalid gzip header";
    case ISAL_INCORRECT_CHECKSUM: return "corrupt gzip stream does not have a matching checksum";
    default: return "corrupt deflate stream";
    }
  }

  std::unique_ptr<inflate_state> state_;
  bool between_members_ = true;
  bool started_ = false;
  bool eof_ = false;
  bool done_ = false;
};

// Every frame of a zstd stream (skippable frames included); input that ends
// inside a frame is an error.
class ZstdDecoder {
public:
  // ZSTD_createDStream returns null when it cannot allocate; read() reports that, and
  // ZSTD_freeDStream accepts null.
  ZstdDecoder() : stream_(ZSTD_createDStream()) {}
  ~ZstdDecoder() { ZSTD_freeDStream(stream_); }
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  // Follows the same contract as the gzip read(), with in_ keeping the position in the current
  // block between calls. zstd returns 0 when a frame is fully decoded and flushed and otherwise a
  // hint of the input it wants next; pending_ holds the last such answer that came with progress.
  Result<size_t> read(std::span<char> out, const Refill& refill) {
    if (done_ || out.empty()) return 0;
    if (!stream_) return fail("cannot allocate a zstd decoder", ErrorKind::OS);
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    while (o.pos < o.size) {
      if (in_.pos == in_.size && !eof_) {
        auto block = refill();
        if (!block) return fail(std::move(block.error()));
        if (block->empty()) {
          eof_ = true;
        } else {
          in_ = {block->data(), block->size(), 0};
        }
      }
      const size_t in_before = in_.pos, out_before = o.pos;
      const size_t ret = ZSTD_decompressStream(stream_, &o, &in_);
      if (ZSTD_isError(ret)) return fail(ZSTD_getErrorName(ret), ErrorKind::OS);
      // A call without progress only asks for the next frame's header.
      if (in_.pos != in_before || o.pos != out_before) pending_ = ret;
      // Room left over means zstd has nothing more to flush. If the output fills up exactly at the
      // end of the input, this is skipped, and the next read() makes one more call without input,
      // arrives here and returns 0.
      if (eof_ && in_.pos == in_.size && o.pos < o.size) {
        // Everything consumed and flushed.
        if (pending_ != 0) return fail("incomplete frame", ErrorKind::OS);
        done_ = true;
        break;
      }
    }
    return o.pos;
  }

private:
  ZSTD_DStream* stream_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  size_t pending_ = 0; // 0 between frames
  bool eof_ = false;
  bool done_ = false;
};

// Decodes everything a decoder yields into one owned buffer.
template <class Decoder>
Result<size_t> decode_all(Decoder& decoder, const Refill& refill, GrowBuffer& out) {
  for (;;) {
    // At least 64 KiB of room keeps the span below from being empty; a read into an empty span
    // returns 0 and would pass for the end.
    if (!out.make_room(size_t(1) << 16)) return fail("out of memory", ErrorKind::OS);
    const size_t room = out.capacity() - out.size();
    auto n = decoder.read(std::span<char>(out.data() + out.size(), room), refill);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return out.size();
    out.grow_size(*n);
  }
}

// The blocks of an in-memory input, at most 1 GiB each.
Refill memory_refill(std::string_view bytes) {
  // Copies of a std::function copy the lambda, so the position sits behind a shared_ptr and all
  // copies advance together. An input of 2.5 GiB comes as blocks of 1, 1 and 0.5 GiB and then an
  // empty one; the cap lets a block's size fit the 32-bit avail_in.
  auto rest = std::make_shared<std::string_view>(bytes);
  return [rest]() -> Result<std::span<const uint8_t>> {
    const size_t n = std::min(rest->size(), size_t(1) << 30);
    std::span<const uint8_t> block(reinterpret_cast<const uint8_t*>(rest->data()), n);
    rest->remove_prefix(n);
    return block;
  };
}

} // namespace

// The bytes stay where they are (mapping, malloc block, heap string or a caller's memory), so
// views into them remain valid after a move. The source is left as an empty file that owns
// nothing.
LoadedFile::LoadedFile(LoadedFile&& other) noexcept
    : data_(std::exchange(other.data_, "")), size_(std::exchange(other.size_, 0)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      mapping_size_(std::exchange(other.mapping_size_, 0)), watch_(std::move(other.watch_)),
      owned_(std::exchange(other.owned_, nullptr)), read_(std::move(other.read_)) {}

LoadedFile& LoadedFile::operator=(LoadedFile&& other) noexcept {
  if (this != &other) {
    // The old storage is let go before its pointers are overwritten. Without the test for
    // self-assignment this would free the very bytes about to be taken over.
    release();
    data_ = std::exchange(other.data_, "");
    size_ = std::exchange(other.size_, 0);
    mapping_ = std::exchange(other.mapping_, nullptr);
    mapping_size_ = std::exchange(other.mapping_size_, 0);
    watch_ = std::move(other.watch_);
    owned_ = std::exchange(other.owned_, nullptr);
    read_ = std::move(other.read_);
  }
  return *this;
}

LoadedFile::~LoadedFile() { release(); }

void LoadedFile::release() {
  // The watch is dropped before the mapping, because the address range may be given to something
  // else as soon as munmap returns.
  watch_ = {};
  if (mapping_) ::munmap(mapping_, mapping_size_);
  std::free(owned_);
  read_.reset();
  mapping_ = nullptr;
  owned_ = nullptr;
  data_ = "";
  size_ = 0;
}

void LoadedFile::advise_sequential() const {
  if (mapping_) ::madvise(mapping_, mapping_size_, MADV_SEQUENTIAL);
}

// The range is rounded inwards, so a page shared with a neighbouring range stays: 5000 to 20000
// drops only 8192 to 16384. Dropped bytes can still be read, since the kernel fetches them from
// the file again. Decoded or fully read files have no mapping and are left alone.
void LoadedFile::drop_pages(size_t begin, size_t end) const {
  if (!mapping_) return;
  constexpr size_t kPage = 4096;
  const size_t first = (begin + kPage - 1) / kPage * kPage;
  const size_t last = std::min(end, mapping_size_) / kPage * kPage;
  if (last > first) ::madvise(static_cast<char*>(mapping_) + first, last - first, MADV_DONTNEED);
}

// The result owns nothing, so the caller must keep the bytes alive for as long as it is used.
LoadedFile LoadedFile::view_of(std::string_view bytes) {
  LoadedFile file;
  file.data_ = bytes.data();
  file.size_ = bytes.size();
  return file;
}

Result<LoadedFile> LoadedFile::map(const std::string& path) {
  auto opened = file::open_file(path);
  if (!opened) return fail(std::move(opened.error()));
  // A pipe, socket or device cannot be mapped: read it whole.
  if (!opened->regular) return read_whole(*opened, path);
  LoadedFile file;
  // mmap rejects a length of 0, so an empty file becomes a LoadedFile without a mapping.
  if (opened->size == 0) return file;
  const size_t size = size_t(opened->size);
  void* base = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, opened->fd.get(), 0);
  if (base == MAP_FAILED) return fail(file::os_error(path, errno));
  file::MappingWatch watch = file::MappingWatch::watch(base, size);
  if (!watch.active()) {
    // More files mapped at once than can be watched: this one is read.
    ::munmap(base, size);
    return read_whole(*opened, path);
  }
  // From here on the destructor unmaps. Until this line the mapping belongs to no object, which is
  // why the branch above unmaps it by hand.
  file.mapping_ = base;
  file.mapping_size_ = size;
  file.watch_ = std::move(watch);
  file.data_ = static_cast<const char*>(base);
  file.size_ = size;
  return file; // the descriptor closes here; the mapping stays valid
}

Result<LoadedFile> LoadedFile::read_whole(file::OpenFile& opened, const std::string& path) {
  auto contents = file::read_rest(opened, path);
  if (!contents) return fail(std::move(contents.error()));
  LoadedFile file;
  // The string sits on the heap because a short one may keep its characters inside the string
  // object; as a direct member it would leave data_ pointing into the old LoadedFile after a move.
  file.read_ = std::make_unique<std::string>(std::move(*contents));
  file.data_ = file.read_->data();
  file.size_ = file.read_->size();
  return file;
}

Result<LoadedFile> LoadedFile::decode(std::string_view compressed, Compression compression) {
  LoadedFile file;
  if (compression == Compression::None) {
    GrowBuffer copy;
    // Reserving at least 1 byte keeps data_ non-null for an empty input.
    if (!copy.reserve(std::max<size_t>(compressed.size(), 1)))
      return fail("out of memory", ErrorKind::OS);
    if (!compressed.empty()) std::memcpy(copy.data(), compressed.data(), compressed.size());
    copy.grow_size(compressed.size());
    file.size_ = copy.size();
    file.owned_ = copy.release();
    file.data_ = file.owned_;
    return file;
  }
  GrowBuffer out(compression == Compression::Gzip);
  // Text shrinks about 4x; more room comes by doubling (cheap: realloc
  // remaps large blocks), so the first guess is capped.
  size_t hint = std::min(compressed.size() * 4, size_t(1) << 30);
  if (compression == Compression::Zstd) {
    // For 1000 bytes of input, a declared size is used when it is below 1,304,576 (256 times
    // 5096); otherwise the guess above stands.
    const unsigned long long declared =
        ZSTD_getFrameContentSize(compressed.data(), compressed.size());
    // A declared size is only a hint (later frames add to it; a corrupt
    // header may lie), so it is capped to a sane multiple of the input.
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
        declared / 256 < compressed.size() + 4096)
      hint = size_t(declared) + 1;
  }
  if (!out.reserve(std::max<size_t>(hint, size_t(1) << 16)))
    return fail("out of memory", ErrorKind::OS);
  const Refill refill = memory_refill(compressed);
  Result<size_t> decoded;
  if (compression == Compression::Gzip) {
    GzipDecoder decoder;
    decoded = decode_all(decoder, refill, out);
  } else {
    ZstdDecoder decoder;
    decoded = decode_all(decoder, refill, out);
  }
  if (!decoded) return fail(std::move(decoded.error()));
  file.size_ = out.size();
  file.owned_ = out.release();
  if (file.owned_) file.data_ = file.owned_;
  return file;
}

Result<LoadedFile> LoadedFile::load(const std::string& path) {
  const PathKind kind = detect_path_kind(path);
  auto input = map(path);
  if (!input || kind.compression == Compression::None) return input;
  input->advise_sequential();
  auto decoded = decode(input->bytes(), kind.compression);
  // Tested before the decoder's result, because a file that shrank can show up as corrupt data,
  // and the shrinking is the cause worth reporting.
  if (input->lost_pages()) return fail(shrunk_file_error(path));
  if (!decoded) return fail(file::file_error(path, decoded.error().message()));
  return decoded;
}

Error shrunk_file_error(const std::string& path) {
  return file::file_error(path, "the file shrank while it was read (changed by another process)");
}

// files[i] must have been loaded from paths[i]. The first affected file in order is reported, and
// surplus entries of the longer span are ignored.
std::optional<Error> shrunk_file(std::span<const LoadedFile> files,
                                 std::span<const std::string> paths) {
  for (size_t i = 0; i < files.size() && i < paths.size(); ++i) {
    if (files[i].lost_pages()) return shrunk_file_error(paths[i]);
  }
  return std::nullopt;
}

Result<std::vector<LoadedFile>> load_files(const std::vector<std::string>& paths) {
  std::vector<LoadedFile> files(paths.size());
  std::atomic<bool> stop{false};
  std::mutex error_mutex;
  std::optional<Error> first_error;
  parallel_for_each_index(paths.size(), [&](size_t i) {
    // After a failure, files not yet started are skipped while those under way finish. Relaxed
    // ordering is enough because the flag only saves work; the error itself is written under the
    // mutex.
    if (stop.load(std::memory_order_relaxed)) return;
    auto file = LoadedFile::load(paths[i]);
    if (file) {
      // Each index writes its own element, so this needs no lock and the results keep the order of
      // the paths.
      files[i] = std::move(*file);
      return;
    }
    std::lock_guard lock(error_mutex);
    // The error kept is the first to arrive here, which need not belong to the lowest index.
    if (!first_error) first_error = std::move(file.error());
    stop.store(true, std::memory_order_relaxed);
  });
  if (first_error) return fail(std::move(*first_error)); // `files` unmaps on return
  return files;
}

namespace {

// Serves an open file descriptor's bytes in blocks of a fixed size.
class FdRefill {
public:
  FdRefill(file::Fd fd, size_t block)
      : fd_(std::move(fd)), buffer_(new char[block]), block_(block) {}
  // Every call overwrites the same buffer, which ends the life of the block before it. The
  // decoders allow for this by refilling only when their input is used up. At the end of the file
  // the block is empty.
  Result<std::span<const uint8_t>> next() {
    auto n = file::read_some(fd_.get(), std::span<char>(buffer_.get(), block_));
    if (!n) return fail(std::move(n.error()));
    offset_ += *n;
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buffer_.get()), *n);
  }
  // Counts bytes read from the descriptor, which can run ahead of what the decoder has used by up
  // to one block.
  uint64_t offset() const { return offset_; }

private:
  file::Fd fd_;
  uint64_t offset_ = 0;
  std::unique_ptr<char[]> buffer_;
  size_t block_;
};

template <class Decoder> class DecodingStream final : public ByteStream {
public:
  // refill_ captures this, so the stream must stay at the address where it was built; open_stream
  // creates it on the heap behind a unique_ptr.
  DecodingStream(std::string path, file::Fd fd, size_t block)
      : ByteStream(std::move(path)), input_(std::move(fd), block),
        refill_([this] { return input_.next(); }) {}

  Result<size_t> read(std::span<char> out) override {
    auto n = decoder_.read(out, refill_);
    // Read errors and corrupt data alike are named after the file here.
    if (!n) return fail(file::file_error(path(), n.error().message(), n.error().os_code()));
    return n;
  }
  uint64_t input_offset() const override { return input_.offset(); }

private:
  FdRefill input_;
  Decoder decoder_;
  Refill refill_;
};

class BytesStream final : public ByteStream {
public:
  BytesStream(std::string path, std::string_view bytes, LoadedFile keep = {})
      : ByteStream(std::move(path)), file_(std::move(keep)), rest_(bytes), size_(bytes.size()) {
    // The view is taken from the member after the move, so it refers to the storage this stream
    // keeps alive; for a non-empty file the bytes argument is not used.
    if (file_.size()) rest_ = file_.bytes();
  }
  Result<size_t> read(std::span<char> out) override {
    const size_t n = std::min(out.size(), rest_.size());
    if (n) std::memcpy(out.data(), rest_.data(), n);
    // Tested after the copy, since the copy is what touches the mapped pages.
    if (file_.lost_pages()) return fail(shrunk_file_error(path()));
    rest_.remove_prefix(n);
    return n;
  }
  uint64_t input_offset() const override {
    // This is the total minus what is left. open_stream passes an empty view along with its file,
    // so size_ is 0 there and the file's own size is used.
    return (file_.size() ? file_.size() : size_) - rest_.size();
  }

private:
  LoadedFile file_;
  std::string_view rest_;
  size_t size_;
};

} // namespace

Result<std::unique_ptr<ByteStream>> open_stream(const std::string& path, Compression compression) {
  if (compression == Compression::None) {
    auto file = LoadedFile::map(path);
    if (!file) return fail(std::move(file.error()));
    file->advise_sequential();
    return std::make_unique<BytesStream>(path, std::string_view(), std::move(*file));
  }
  auto opened = file::open_file(path);
  if (!opened) return fail(std::move(opened.error()));
  file::Fd fd = std::move(opened->fd);
  // Only one block of compressed input is held at a time: 32 KiB for gzip, and for zstd the input
  // size the library recommends.
  if (compression == Compression::Gzip)
    return std::make_unique<DecodingStream<GzipDecoder>>(path, std::move(fd), size_t(32) << 10);
  return std::make_unique<DecodingStream<ZstdDecoder>>(path, std::move(fd), ZSTD_DStreamInSize());
}

// The bytes are not copied here, so they must outlive the stream.
std::unique_ptr<ByteStream> memory_stream(std::string_view bytes, std::string name) {
  return std::make_unique<BytesStream>(std::move(name), bytes);
}

} // namespace tessark::input
