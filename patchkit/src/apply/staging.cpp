#include "apply/staging.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "apply/descriptor.hpp"
#include "apply/file_errors.hpp"
#include "apply/journal.hpp"
#include "mg/patchkit/blake3.hpp"

namespace mg::patchkit::apply {

namespace {

// The system writes dirty pages back on its own only once they are old or many, so a download
// would leave the whole release to the flush at its end. Asking it to start on a copy's pages
// as they come overlaps the disk's work with the download's.
constexpr std::uint64_t kWriteBehind = std::uint64_t{16} << 20;

void start_writeback(int fd) {
  // Only a request, which does not wait: the flush before the new state is written waits for the
  // pages and reports what failed.
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

}  // namespace

Disk Disk::real() {
  return Disk{write_all_at, [](int fd) -> Status {
                if (::fdatasync(fd) != 0) return last_os_error();
                return {};
              }};
}

Staging::Staging(Disk disk) : disk(std::move(disk)) {}

void Staging::prepare() {
  locks = std::make_unique<std::mutex[]>(targets.size());
  unflushed.assign(targets.size(), 0);
  checked.assign(targets.size(), std::nullopt);
}

Status Staging::write(std::size_t position, std::span<const std::uint8_t> data,
                      std::span<const std::uint64_t> offsets, std::string_view line) {
  const Target& target = targets[position];
  std::lock_guard lock(locks[position]);
  // A copy is named as the game file it stands for.
  auto failed = [&](Error cause) { return file_error("write", target.shown, std::move(cause)); };
  if (!data.empty()) {
    auto file = open_own(target.folder->get(), target.copy, O_WRONLY);
    if (!file) return failed(std::move(file).error());
    for (std::uint64_t offset : offsets) {
      Status written = disk.write_at(file->get(), data, offset);
      if (!written) return failed(std::move(written).error());
    }
    unflushed[position] += data.size() * offsets.size();
    if (unflushed[position] >= kWriteBehind) {
      unflushed[position] = 0;
      start_writeback(file->get());
    }
  }
  auto journal = open_own(target.folder->get(), target.journal, O_WRONLY | O_APPEND | O_CREAT);
  if (!journal) return failed(std::move(journal).error());
  Status appended = append_all(journal->get(), line);
  if (!appended) return failed(std::move(appended).error());
  return {};
}

Status apply_chunk(Staging& staging, std::string_view hash, std::span<const std::uint8_t> data,
                   const std::vector<ChunkPlacement>& placements) {
  const std::string line = journal_line(hash);
  std::vector<std::uint64_t> offsets;
  // Placements come grouped by target; each group is written whole before its journal line.
  for (auto group = placements.begin(); group != placements.end();) {
    auto end = std::find_if(group, placements.end(),
                            [&](const ChunkPlacement& p) { return p.target != group->target; });
    offsets.clear();
    for (auto p = group; p != end; ++p)
      offsets.push_back(p->offset);
    TRY(staging.write(group->target, data, offsets, line));
    group = end;
  }
  return {};
}

CopyCheck CopyCheck::of(const struct stat& st) {
  return CopyCheck{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

namespace {
bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
}  // namespace

bool CopyCheck::moved_to(const struct stat& st) const {
  return st.st_dev == device && st.st_ino == inode && st.st_size == size &&
         same_time(st.st_mtim, modified);
}

bool CopyCheck::same(const struct stat& st) const {
  // Any write, and any change of the times afterwards, moves the change time on.
  return moved_to(st) && same_time(st.st_ctim, changed);
}

std::optional<FileStamp> CopyCheck::stamp() const {
  struct stat st {};
  st.st_size = size;
  st.st_mtim = modified;
  return stamp_of(st);
}

Fd open_copy(const Target& target) {
  return Fd(::openat(target.folder->get(), target.copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
}

Result<std::optional<CopyCheck>> check_copy(const Target& target, std::string_view hash,
                                            HashThreads threads) {
  auto checked = [&]() -> Result<std::optional<CopyCheck>> {
    Fd fd = open_copy(target);
    if (!fd) return last_os_error();
    // The stamp is taken from the descriptor that is hashed, before and after: a copy that
    // changed while it was read is read again.
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      struct stat before {
      }, after{};
      if (::fstat(fd.get(), &before) != 0) return last_os_error();
      std::string found = TRY(hash_open_file(fd.get(), threads));
      if (::fstat(fd.get(), &after) != 0) return last_os_error();
      CopyCheck check = CopyCheck::of(before);
      if (!check.same(after)) continue;
      if (found != hash) return std::optional<CopyCheck>();
      start_writeback(fd.get());
      return std::optional<CopyCheck>(check);
    }
    return Error("the staging copy kept changing while it was checked");
  }();
  return std::move(checked).with_context(
      [&] { return fmt::format("cannot check {}", target.shown); });
}

Status flush_copy(const CopyFlushFn& flush, const Target& target) {
  Fd fd = open_copy(target);
  Status flushed = fd ? flush(fd.get()) : last_os_error();
  if (flushed) return {};
  return advised(std::move(flushed).error())
      .context(fmt::format("cannot write {} to the disk", target.shown));
}

Error discard_wrong_copy(const Target& target, std::string_view path) {
  ::unlinkat(target.folder->get(), target.copy.c_str(), 0);
  ::unlinkat(target.folder->get(), target.journal.c_str(), 0);
  return Error::format("{} came out wrong; try again", path);
}

}  // namespace mg::patchkit::apply
