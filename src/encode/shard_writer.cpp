#include "encode/shard_writer.hpp"

#include "bpe/model.hpp"
#include "encode/shard_files.hpp"
#include "encode/shard_lock.hpp"
#include "input/file_pieces.hpp"
#include "util/file.hpp"
#include "util/thread_pool.hpp"
#include "util/transfer_meter.hpp"

#include <oneapi/tbb/task_arena.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>

namespace tessark::encode {
namespace {

static_assert(input::kMaxDocumentBytes == bpe::kMaxDocumentBytes);

// Documents of one window: the pieces (owning or keeping their bytes) and
// the view of them the encoder reads.
struct Window {
  std::vector<input::FilePiece> pieces;
  FileWindow view;
  uint64_t input_bytes = 0; // bytes on disk finished since the previous window

  // The error for a mapped file of the window that shrank while it was read:
  // what the encoder made of its lost bytes (zeros) must not be kept, nor
  // its failure on them reported as a bad record.
  std::optional<Error> shrunk() const {
    for (size_t i = 0; i < pieces.size(); ++i)
      if (pieces[i].file && pieces[i].file->lost_pages())
        return input::shrunk_file_error(view.paths[i]);
    return std::nullopt;
  }
};

// Reads the windows of one group's files in order.
class GroupReader {
public:
  // A window size of 0 is raised to 1. Otherwise next would return a window without pieces at
  // once, which run_group takes as the end of the group.
  GroupReader(std::span<const InputFile> inputs, const input::DocumentFormat& format,
              size_t window_bytes)
      : inputs_(inputs), format_(format), window_bytes_(std::max<size_t>(window_bytes, 1)) {}

  // The next window; one without pieces at the end (it may still count the
  // bytes of empty files).
  Result<Window> next() {
    Window window;
    size_t bytes = 0;
    // A window may span files: with a window of 100, a file giving 60 bytes leaves 40 to request
    // from the next one. pieces_ and file_ persist between calls, so a large file continues in the
    // following window.
    while (file_ < inputs_.size() && bytes < window_bytes_) {
      const InputFile& input = inputs_[file_];
      if (!pieces_) {
        auto opened = input::FilePieces::open(input.path, format_);
        if (!opened) return fail(std::move(opened.error()));
        pieces_.emplace(std::move(*opened));
        reported_ = 0;
      }
      auto piece = pieces_->next(window_bytes_ - bytes);
      if (!piece) return fail(std::move(piece.error()));
      if (!*piece) {
        // At the end of a file, whatever was not yet counted is added, so a file's contributions
        // sum to its recorded size. With size 100 and 90 reported, this adds 10.
        window.input_bytes += input.size - std::min(reported_, input.size);
        pieces_.reset();
        ++file_;
        continue;
      }
      // Progress is capped at the size recorded when the run began, because the meter's total was
      // computed from those sizes.
      const uint64_t through = std::min<uint64_t>((*piece)->input_end, input.size);
      if (through > reported_) {
        window.input_bytes += through - reported_;
        reported_ = through;
      }
      add_piece(window, std::move(**piece), input.path);
      // The piece has been moved away by now, so its length is read back from the range just
      // stored.
      bytes += window.view.ranges.back().second - window.view.ranges.back().first;
    }
    return window;
  }

private:
  // The vectors grow together: index i in files, ranges, paths and lines_before describes
  // pieces[i]. The byte view and fields are taken first, since the last line moves the piece.
  static void add_piece(Window& window, input::FilePiece piece, const std::string& path) {
    window.view.files.push_back(input::LoadedFile::view_of(piece.bytes()));
    window.view.ranges.emplace_back(piece.begin, piece.end);
    window.view.paths.push_back(path);
    window.view.lines_before.push_back(piece.lines_before);
    window.pieces.push_back(std::move(piece));
  }

  std::span<const InputFile> inputs_;
  const input::DocumentFormat& format_;
  size_t window_bytes_;
  size_t file_ = 0;
  std::optional<input::FilePieces> pieces_;
  // Bytes on disk of the current file already counted in some window; reset when the next file is
  // opened.
  uint64_t reported_ = 0;
};

std::string join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

// Writes one group's rows into its shards, in order.
class GroupWriter {
public:
  GroupWriter(const ShardRun& run, uint64_t group) : run_(run), group_(group) {}

  Result<void> add(const TokenRows& rows) {
    const std::span<const TokenId> flat = rows.tokens.view();
    size_t position = 0;
    for (const int64_t count : rows.counts) {
      if (!shard_) {
        auto opened = ShardFileWriter::create(run_.out_dir, shard_stem(group_, shards.size()),
                                              run_.settings.format, run_.settings.dtype);
        if (!opened) return fail(std::move(opened.error()));
        shard_.emplace(std::move(*opened));
      }
      auto added = shard_->append_ids(run_.settings.document_prefix);
      if (added) added = shard_->append_ids(flat.subspan(position, size_t(count)));
      position += size_t(count);
      if (added) added = shard_->append_ids(run_.settings.document_suffix);
      if (added && run_.settings.eos) added = shard_->append_ids(std::span(&*run_.settings.eos, 1));
      if (added) added = shard_->end_document();
      if (!added) return added;
      if (shard_->tokens() >= run_.settings.shard_tokens) {
        auto closed = close_shard();
        if (!closed) return closed;
      }
    }
    return {};
  }

  Result<void> finish() { return shard_ ? close_shard() : Result<void>(); }

  // Its size is also the part number of the open shard. It grows only at the end of close_shard,
  // so opening and closing derive the same stem.
  std::vector<ShardEntry> shards;

private:
  Result<void> close_shard() {
    auto entry = shard_->commit();
    shard_.reset();
    if (!entry) return fail(std::move(entry.error()));
    shards.push_back(std::move(*entry));
    return {};
  }

  const ShardRun& run_;
  uint64_t group_;
  std::optional<ShardFileWriter> shard_;
};

// The group number of a file this writer names ("shard-00003-..."), or
// nullopt for any other name.
std::optional<uint64_t> group_of_name(std::string_view name) {
  if (!name.starts_with("shard-")) return std::nullopt;
  name.remove_prefix(6);
  const size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
  uint64_t group = 0;
  // Any number of digits is accepted, because shard_stem pads to at least five but does not cut
  // longer numbers. "shard-00012-00000.tokens.npy" gives 12.
  for (const char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    group = group * 10 + uint64_t(c - '0');
  }
  return group;
}

// Removes the files of the groups `remove(group)` selects.
template <class Select> void remove_group_files(const std::string& dir, Select&& remove) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) return;
  // Names are collected first and unlinked afterwards, so the directory does not change while it
  // is being listed.
  std::vector<std::string> doomed;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::optional<uint64_t> group = group_of_name(entry->d_name);
    if (group && remove(*group)) doomed.push_back(join(dir, entry->d_name));
  }
  for (const std::string& path : doomed) ::unlink(path.c_str());
}

bool file_has_size(const std::string& path, uint64_t size) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         uint64_t(info.st_size) == size;
}

// Whether a shard file's bytes have the checksum recorded; with none
// recorded (an earlier writer's manifest), records the file's.
bool checksum_matches(const std::string& path, std::optional<uint32_t>& recorded) {
  auto crc = file::crc32_of_file(path);
  if (!crc) return false;
  if (!recorded) recorded = *crc;
  return *recorded == *crc;
}

// Whether a group of an earlier run can stay: same inputs, every shard file
// there with its size, and in checksum mode with its checksum (recorded for
// a group listed without them).
bool group_still_valid(const ShardRun& run, GroupEntry& entry, std::span<const InputFile> inputs) {
  if (!std::ranges::equal(entry.inputs, inputs)) return false;
  return std::ranges::all_of(entry.shards, [&](ShardEntry& shard) {
    const auto [tokens, offsets] = shard_file_sizes(run.settings.format, run.settings.dtype, shard);
    const std::string tokens_path = join(run.out_dir, shard.tokens_file);
    const std::string offsets_path = join(run.out_dir, shard.offsets_file);
    if (!file_has_size(tokens_path, tokens) || !file_has_size(offsets_path, offsets)) return false;
    if (run.verify == ShardVerify::Size) return true;
    return checksum_matches(tokens_path, shard.tokens_crc32) &&
           checksum_matches(offsets_path, shard.offsets_crc32);
  });
}

// The first shard file of `manifest` that is not in the folder with its
// size, as an OSError naming it.
std::optional<Error> missing_shard_file(const ShardRun& run, const ShardManifest& manifest) {
  for (const GroupEntry& entry : manifest.groups)
    for (const ShardEntry& shard : entry.shards) {
      const auto [tokens, offsets] =
          shard_file_sizes(run.settings.format, run.settings.dtype, shard);
      for (const auto& [name, size] :
           {std::pair{shard.tokens_file, tokens}, std::pair{shard.offsets_file, offsets}})
        if (!file_has_size(join(run.out_dir, name), size))
          return file::file_error(join(run.out_dir, name),
                                  "a shard file of the run is missing or changed size while it ran",
                                  ENOENT);
    }
  return std::nullopt;
}

// The text of manifest.json in `directory`, or nullopt.
std::optional<std::string> manifest_on_disk(const std::string& directory) {
  auto text = file::read_file(directory + "/" + kManifestName);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Why the settings cannot be written, or nullopt when they can.
std::optional<std::string> settings_refused(const ShardSettings& settings) {
  const uint64_t vocab = settings.vocab_size;
  if ((settings.dtype == ElementType::UInt16 && vocab > 65536) ||
      (settings.dtype == ElementType::Int32 && vocab > uint64_t(INT32_MAX) + 1))
    return "dtype " + std::string(element_name(settings.dtype)) +
           " cannot hold the ids of a vocabulary of " + std::to_string(vocab) + " tokens";
  if (auto refused = format_refuses_dtype(settings.format, settings.dtype)) return refused;
  if (settings.format == ShardFormat::Flat && !settings.eos)
    return "the flat shard format needs eos (the token between documents)";
  if (settings.shard_tokens == 0) return "shard_tokens must be positive";
  return std::nullopt;
}

uint64_t bytes_of(std::span<const InputFile> inputs) {
  uint64_t total = 0;
  for (const InputFile& input : inputs) total += input.size;
  return total;
}

// Reads, encodes and writes one group, reading the next window and writing
// the previous one's rows while a window is encoded.
Result<GroupEntry> run_group(const ShardRun& run, uint64_t group, std::span<const InputFile> inputs,
                             const WindowEncoder& encode, TransferMeter& meter) {
  GroupReader reader(inputs, run.format, run.window_bytes);
  GroupWriter writer(run, group);
  std::optional<oneapi::tbb::task_arena> arena;
  if (run.threads > 0 && pool_usable()) arena.emplace(int(run.threads));
  auto read_next = [&reader] { return reader.next(); };
  std::future<Result<Window>> reading = std::async(std::launch::async, read_next);
  std::future<Result<void>> writing;
  Result<void> status;
  for (;;) {
    Result<Window> window = reading.get();
    if (!window) {
      status = fail(std::move(window.error()));
      break;
    }
    if (run.stop && run.stop->load(std::memory_order_relaxed)) {
      status = fail(stopped_error());
      break;
    }
    if (window->pieces.empty()) {
      meter.add(window->input_bytes, 0, 0);
      break;
    }
    reading = std::async(std::launch::async, read_next);
    Result<TokenRows> rows;
    if (arena) {
      arena->execute([&] { rows = encode(window->view); });
    } else {
      rows = encode(window->view);
    }
    for (const input::FilePiece& piece : window->pieces) piece.release_pages();
    if (auto shrunk = window->shrunk()) rows = fail(std::move(*shrunk));
    if (!rows) {
      status = fail(std::move(rows.error()));
      break;
    }
    if (writing.valid()) {
      status = writing.get();
      if (!status) break;
    }
    const uint64_t bytes = window->input_bytes;
    writing = std::async(std::launch::async,
                         [&writer, &meter, &run, bytes, done = std::move(*rows)]() -> Result<void> {
                           auto added = writer.add(done);
                           // Ids the writer adds to every document.
                           const uint64_t framing = (run.settings.eos ? 1 : 0) +
                                                    run.settings.document_prefix.size() +
                                                    run.settings.document_suffix.size();
                           if (added)
                             meter.add(bytes, done.counts.size(),
                                       done.tokens.size() + framing * done.counts.size());
                           return added;
                         });
  }
  if (reading.valid()) reading.wait();
  if (writing.valid()) {
    Result<void> written = writing.get();
    if (status && !written) status = std::move(written);
  }
  if (status) status = writer.finish();
  if (!status) return fail(std::move(status.error()));
  return GroupEntry{group, std::vector<InputFile>(inputs.begin(), inputs.end()),
                    std::move(writer.shards)};
}

// Which of the plan's groups a run writes: all of them, or a share's.
Result<std::vector<bool>> selected_groups(const std::optional<std::vector<uint64_t>>& share,
                                          size_t groups) {
  if (!share) return std::vector<bool>(groups, true);
  std::vector<bool> selected(groups, false);
  // A repeated number merely sets the same flag again, but one outside the plan fails the whole
  // run.
  for (const uint64_t g : *share) {
    if (g >= groups)
      return fail("group " + std::to_string(g) + " is not in the plan of " +
                      std::to_string(groups) + " groups",
                  ErrorKind::Value);
    selected[g] = true;
  }
  return selected;
}

// Keeps the list ascending by group number. Kept groups are in it before new ones are written, so
// with 0 and 3 present, group 2 goes in before 3.
void insert_in_order(std::vector<GroupEntry>& groups, GroupEntry entry) {
  auto at =
      std::ranges::find_if(groups, [&](const GroupEntry& g) { return g.group > entry.group; });
  groups.insert(at, std::move(entry));
}

} // namespace

Error stopped_error() { return Error("the run was stopped before its end"); }

std::string shard_stem(uint64_t group, uint64_t part) {
  // Two 20-digit numbers with the prefix, the dash and the terminator take 48 characters, so the
  // buffer holds any pair.
  char text[64];
  std::snprintf(text, sizeof text, "shard-%05llu-%05llu", static_cast<unsigned long long>(group),
                static_cast<unsigned long long>(part));
  return text;
}

Result<ShardManifest> write_shards(const std::vector<std::string>& paths, ShardRun run,
                                   const WindowEncoder& encode, Reporter& reporter) {
  ShardSettings& settings = run.settings;
  settings.documents = input::to_string(run.format);
  if (auto refused = settings_refused(settings)) return fail(*refused, ErrorKind::Value);
  std::error_code made;
  std::filesystem::create_directories(run.out_dir, made);
  if (made) return fail(file::write_error(run.out_dir, made.value()));
  auto inputs = describe_inputs(paths);
  if (!inputs) return fail(std::move(inputs.error()));
  std::vector<uint64_t> sizes;
  for (const InputFile& input : *inputs) sizes.push_back(input.size);
  const std::vector<std::vector<size_t>> plan = plan_groups(sizes, settings.group_bytes);
  auto group_inputs = [&](size_t g) {
    return std::span<const InputFile>(*inputs).subspan(plan[g].front(), plan[g].size());
  };

  auto selected = selected_groups(run.share, plan.size());
  if (!selected) return fail(std::move(selected.error()));
  // Held to the end: no other run writes these groups (or, for the whole
  // plan, anything in the folder) meanwhile. A folder that cannot be
  // written may still be checked: a finished run there needs no writing.
  auto locked = run.share ? ShardFolderLock::groups(run.out_dir, *run.share)
                          : ShardFolderLock::whole(run.out_dir);
  std::optional<Error> unwritable;
  if (!locked && !folder_not_writable(locked.error())) return fail(std::move(locked.error()));
  if (!locked) unwritable = std::move(locked.error());
  // The groups an earlier run with these settings finished and may keep.
  ShardManifest manifest{settings, {}, false};
  std::vector<bool> kept(plan.size(), false);
  if (std::optional<ShardManifest> earlier = read_manifest(run.out_dir);
      earlier && earlier->settings == settings) {
    for (GroupEntry& entry : earlier->groups) {
      if (entry.group >= plan.size() || kept[entry.group]) continue;
      if (!group_still_valid(run, entry, group_inputs(entry.group))) continue;
      kept[entry.group] = true;
      insert_in_order(manifest.groups, std::move(entry));
    }
  }
  if (unwritable) {
    for (size_t g = 0; g < plan.size(); ++g)
      if ((*selected)[g] && !kept[g]) return fail(std::move(*unwritable));
  }
  remove_group_files(run.out_dir,
                     [&](uint64_t g) { return g >= plan.size() || ((*selected)[g] && !kept[g]); });
  // A share leaves manifest.json to the cluster's driver. A manifest that
  // says what is there already is not rewritten.
  auto record = [&]() -> Result<void> {
    if (run.share || manifest_on_disk(run.out_dir) == manifest_json(manifest)) return {};
    if (unwritable) return fail(std::move(*unwritable));
    return write_manifest(run.out_dir, manifest);
  };

  uint64_t total_bytes = 0;
  for (size_t g = 0; g < plan.size(); ++g)
    if ((*selected)[g]) total_bytes += bytes_of(group_inputs(g));
  TransferMeter meter(total_bytes, reporter);
  for (const GroupEntry& entry : manifest.groups) {
    uint64_t documents = 0, tokens = 0;
    for (const ShardEntry& shard : entry.shards) {
      documents += shard.documents;
      tokens += shard.tokens;
    }
    meter.add(bytes_of(group_inputs(entry.group)), documents, tokens);
  }
  for (size_t g = 0; g < plan.size(); ++g) {
    if (kept[g] || !(*selected)[g]) continue;
    auto entry = run_group(run, g, group_inputs(g), encode, meter);
    if (!entry) {
      remove_group_files(run.out_dir, [&](uint64_t group) { return group == g; });
      auto written = record();
      (void)written; // the group's error is the one to report
      return fail(std::move(entry.error()));
    }
    insert_in_order(manifest.groups, std::move(*entry));
    auto written = record();
    if (!written) return fail(std::move(written.error()));
  }
  // Every file the manifest lists is there with its size: under the lock no
  // other run removes one, and what else did is an error, not a success.
  if (auto missing = missing_shard_file(run, manifest)) return fail(std::move(*missing));
  manifest.complete = !run.share;
  auto written = record();
  if (!written) return fail(std::move(written.error()));
  meter.finish();
  return manifest;
}

} // namespace tessark::encode
