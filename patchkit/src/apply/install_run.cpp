#include "apply/install_run.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

#include "apply/descriptor.hpp"
#include "apply/file_errors.hpp"
#include "apply/heartbeat.hpp"
#include "apply/journal.hpp"
#include "apply/one_file_each.hpp"
#include "mg/patchkit/blake3.hpp"
#include "mg/patchkit/install_lock.hpp"
#include "mg/patchkit/patcher.hpp"
#include "mg/patchkit/path_safety.hpp"

// GCC 12 pairs Asio's aligned coroutine-frame allocation with the wrong deallocation when it
// inlines a coroutine's ramp here; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mg::patchkit {

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::checking:
      return "checking";
    case Phase::downloading:
      return "downloading";
    case Phase::verifying:
      return "verifying";
    case Phase::installing:
      return "installing";
    case Phase::done:
      return "done";
  }
  return "done";
}

std::string staging_name(std::string_view path) {
  return hash_bytes(path_key(path));
}

namespace apply {

Kind kind_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return Kind::missing;
  if (S_ISREG(st.st_mode)) return Kind::file;
  if (S_ISDIR(st.st_mode)) return Kind::folder;
  return Kind::other;
}

Task<void> stop_if_aborted() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

namespace {

// Every file to rebuild, by position in the manifest. Two of the manifest's files that turn out
// to be one file on disk end the run: whichever was written last would be stamped as both.
Task<Result<std::vector<std::size_t>>> check_files(const RunContext& run, bool repair) {
  const auto& files = run.manifest.files;
  std::uint64_t total = 0;
  for (const auto& f : files)
    total += f.size;
  report(run.progress, Phase::checking, 0, total);

  std::vector<std::size_t> rebuild;
  OneFileEach one_file_each;
  std::uint64_t done = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileEntry& entry = files[i];
    // The manifest was checked when it was fetched: every path is a safe relative one.
    fs::path p = *join_relative(run.patcher.install_dir, entry.path);
    bool current = false;
    struct stat st {};
    // Only a regular file can be current: a folder or a FIFO is never opened to hash it.
    bool is_file = ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (is_file) CO_TRY(one_file_each.add(st, entry.path));
    auto stamp = is_file ? stamp_of(st) : std::nullopt;
    if (stamp && stamp->size == entry.size) {
      auto old = run.old_files.find(path_key(entry.path));
      if (!repair && old != run.old_files.end() && old->second->hash == entry.hash &&
          old->second->size == stamp->size && old->second->modified == stamp->modified) {
        current = true;
      } else {
        auto job = [p] { return hash_file(p); };
        auto hash = co_await run_blocking(std::move(job));
        co_await stop_if_aborted();
        if (!hash) {
          co_return std::move(hash).error().context(fmt::format("cannot read {}", shown(p)));
        }
        current = *hash == entry.hash;
      }
    }
    done += entry.size;
    report(run.progress, Phase::checking, done, total);
    if (!current) rebuild.push_back(i);
  }
  co_return rebuild;
}

// Whether a file of the run's own is at a staging name. Anything else there (a link, a folder, a
// FIFO, a file with another name elsewhere) is removed, never followed or written into: the copy
// or journal is then built afresh.
Result<bool> own_file_at(int folder, const std::string& name, const fs::path& staging_dir) {
  struct stat st {};
  // Any failure to read its metadata counts as nothing there.
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISREG(st.st_mode) && st.st_nlink == 1) return true;
  if (::unlinkat(folder, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0) return false;
  if (errno != ENOTEMPTY && errno != EEXIST) return last_os_error();
  // A folder with something in it: nothing the run makes, so removed by its path.
  std::error_code ec;
  fs::remove_all(staging_dir / name, ec);
  if (ec) return Error(ec.message());
  return false;
}

// Prepares the staging copy and journal of one rebuilt file, adding the chunks its journal lists
// to `finished`. Errors show the copy as the game file it stands for.
Status stage_file(const RunContext& run, const fs::path& staging_dir, const Target& target,
                  FinishedSet& finished) {
  const FileEntry& entry = run.manifest.files[target.index];
  auto prepared = [&]() -> Status {
    const int folder = target.folder->get();
    auto has_copy = own_file_at(folder, target.copy, staging_dir);
    if (!has_copy)
      return file_error("remove what is in the place of its copy in", staging_dir,
                        std::move(has_copy).error());
    auto has_journal = own_file_at(folder, target.journal, staging_dir);
    if (!has_journal) {
      return file_error("remove what is in the place of its journal in", staging_dir,
                        std::move(has_journal).error());
    }
    if (!*has_copy && *has_journal) {
      ::unlinkat(folder, target.journal.c_str(), 0);
    } else if (*has_journal) {
      Fd journal(
          ::openat(folder, target.journal.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (journal) read_journal(std::move(journal), finished);
    }
    auto file = open_own(folder, target.copy, O_RDWR | O_CREAT);
    if (!file) return file_error("create its copy in", staging_dir, std::move(file).error());
    if (::ftruncate(file->get(), static_cast<off_t>(entry.size)) != 0)
      return file_error("set the length of its copy in", staging_dir, errno);
    auto journal = open_own(folder, target.journal, O_WRONLY | O_APPEND | O_CREAT);
    if (!journal)
      return file_error("create its journal in", staging_dir, std::move(journal).error());
    return {};
  }();
  return std::move(prepared).with_context(
      [&] { return fmt::format("cannot stage {}", target.shown); });
}

// Files staged by one pool job: enough that a job's hand-offs cost little beside its files.
constexpr std::size_t kStageBatch = 256;

// What the staging workers share, on the run's strand. Each batch's targets and finished sets
// are written only by the pool job that stages them.
struct StageWork {
  const RunContext& run;
  const fs::path& staging_dir;
  const std::vector<std::size_t>& rebuild;
  Staging& staging;
  std::vector<FinishedSet> finished;  // per target
  std::size_t batches = 0;
  std::size_t next = 0;
  std::vector<Status> staged;  // per batch
  bool failed = false;
};

// Stages one batch after another on the blocking pool until none is left or one has failed.
Task<void> stage_worker(StageWork& w) {
  while (!w.failed && w.next < w.batches) {
    const std::size_t b = w.next++;
    auto job = [&w, b]() -> Status {
      const std::size_t end = std::min(w.rebuild.size(), (b + 1) * kStageBatch);
      for (std::size_t t = b * kStageBatch; t < end; ++t) {
        const std::size_t index = w.rebuild[t];
        std::string name = staging_name(w.run.manifest.files[index].path);
        Target& target = w.staging.targets[t];
        target = Target{w.staging.folder, name, name + ".journal", index};
        target.shown =
            shown(*join_relative(w.run.patcher.install_dir, w.run.manifest.files[index].path));
        TRY(stage_file(w.run, w.staging_dir, target, w.finished[t]));
      }
      return {};
    };
    Status staged = co_await run_blocking(std::move(job));
    co_await stop_if_aborted();
    if (!staged) w.failed = true;
    w.staged[b] = std::move(staged);
  }
}

// The chunks the staged files still lack, in target order and file order.
void collect_pending(const RunContext& run, const StageWork& work, PendingMap& pending) {
  for (std::size_t position = 0; position < work.staging.targets.size(); ++position) {
    const FileEntry& entry = run.manifest.files[work.staging.targets[position].index];
    std::uint64_t offset = 0;
    for (const Chunk& c : entry.chunks) {
      if (!work.finished[position].contains(c.h))
        pending[c.h].push_back(ChunkPlacement{position, offset});
      offset += c.n;
    }
  }
}

// Prepares a staging copy and journal for every rebuilt file and collects the chunks they lack.
// Each file is closed again at once: the chunk writes reopen what they need. All of it runs on the
// blocking pool, batches of files side by side (tens of thousands of small files take seconds one
// after another), so that the run's strand stays free for its reports.
Task<Status> stage_files(const RunContext& run, const fs::path& staging_dir,
                         const std::vector<std::size_t>& rebuild, Staging& staging,
                         PendingMap& pending) {
  // Checking may have taken long: the folder is made sure of again just before it is written.
  CO_TRY(create_work_folders(run.patcher.install_dir, std::string(kStateFolder) + "/staging"));
  Fd opened = open_work_folder(run.state_dir, "staging");
  if (!opened) co_return file_error("open", staging_dir, errno);
  staging.targets.resize(rebuild.size());
  staging.folder = std::make_shared<const Fd>(std::move(opened));
  StageWork work{run, staging_dir, rebuild, staging, std::vector<FinishedSet>(rebuild.size())};
  work.batches = (rebuild.size() + kStageBatch - 1) / kStageBatch;
  work.staged.resize(work.batches);
  const std::size_t workers =
      std::min<std::size_t>(work.batches, std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  co_await all_of(workers, [&] { return stage_worker(work); });
  // Batches are runs of targets in order, taken in order: the first that failed holds the first
  // target that did.
  for (Status& s : work.staged)
    CO_TRY(s);

  auto collect = [&run, &work, &pending] { collect_pending(run, work, pending); };
  co_await run_blocking(std::move(collect));
  co_return Status{};
}

// Staging, then the reuse of the chunks the old files still hold: neither has progress of its own.
Task<Status> prepare_staging(const RunContext& run, const fs::path& staging_dir,
                             const std::vector<std::size_t>& rebuild, Staging& staging,
                             PendingMap& pending) {
  auto staged = co_await stage_files(run, staging_dir, rebuild, staging, pending);
  co_await stop_if_aborted();
  CO_TRY(staged);
  staging.prepare();
  co_return co_await reuse_local_chunks(run, staging, pending);
}

// Every run writes its own folders (a new state at the least): one that may not be written fails
// here, before any file is hashed, instead of after a check that may take long. Each folder is
// tried with a new file of a name of the run's own, removed again.
Status probe_writable(const fs::path& install_dir) {
  const fs::path dir = state_dir(install_dir);
  for (const fs::path& probe : {dir / "state.json.tmp", dir / "staging" / "write-test"}) {
    // Whatever has the name (a link above all) is removed, never followed.
    if (::unlink(probe.c_str()) != 0 && errno != ENOENT)
      return file_error("write in", probe.parent_path(), errno);
    Fd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return file_error("write in", probe.parent_path(), errno);
    fd.close();
    ::unlink(probe.c_str());
  }
  return {};
}

// The run itself, once the folder is this run's own: every report it makes goes through the
// heartbeat's callback.
Task<Status> install_release(const Patcher& patcher, const Release& release,
                             const Manifest& manifest, ProgressFn progress, bool repair,
                             Disk disk) {
  State old_state = read_state(patcher.install_dir).value_or(State{});
  RunContext run{patcher, release, manifest, std::move(progress), state_dir(patcher.install_dir),
                 {}};
  for (const auto& [path, stamp] : old_state.files)
    if (is_safe_relative_path(path)) run.old_files.emplace(path_key(path), &stamp);

  auto rebuild = co_await check_files(run, repair);
  CO_TRY(rebuild);

  auto staging = std::make_shared<Staging>(std::move(disk));
  PendingMap pending;
  auto prepared =
      co_await prepare_staging(run, run.state_dir / "staging", *rebuild, *staging, pending);
  CO_TRY(prepared);

  auto filled = co_await fill_staging(run, staging, pending);
  CO_TRY(filled);
  // From here on an abort no longer stops the run: the rest is a task of its own that the abort
  // does not reach, and this wait for it does not throw for an abort that came meanwhile (the
  // caller's next wait does).
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;
  auto finished = co_await asio::co_spawn(
      ex, finish_install(run, staging),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_await asio::this_coro::throw_if_cancelled(true);
  co_return finished;
}

}  // namespace

Task<Status> apply_release_with(const Patcher& patcher, const Release& release, ProgressFn progress,
                                bool repair, Disk disk) {
  auto manifest = co_await fetch_manifest(patcher, release);
  co_await stop_if_aborted();
  CO_TRY(manifest);

  std::error_code ec;
  fs::create_directories(patcher.install_dir, ec);
  if (ec) co_return file_error("create", patcher.install_dir, Error(ec.message()));
  // Held until the run ends, whichever way: the staging copies and the state are this run's alone.
  CO_TRY_INTO(InstallLock lock, InstallLock::take(patcher.install_dir));
  CO_TRY(create_work_folders(patcher.install_dir, std::string(kStateFolder) + "/staging"));
  CO_TRY(probe_writable(patcher.install_dir));

  // Steps without progress of their own (preparing thousands of staging copies, cutting large old
  // files, stamping every file) and work that holds the run's strand must not leave the page
  // without news for long: the heartbeat repeats the last report meanwhile.
  Heartbeat heartbeat(std::move(progress), co_await asio::this_coro::executor);
  co_return co_await with_heartbeat(
      heartbeat,
      install_release(patcher, release, *manifest, heartbeat.progress(), repair, std::move(disk)));
}

}  // namespace apply

Task<Status> apply_release(const Patcher& patcher, const Release& release, ProgressFn progress,
                           bool repair) {
  return apply::apply_release_with(patcher, release, std::move(progress), repair,
                                   apply::Disk::real());
}

}  // namespace mg::patchkit
