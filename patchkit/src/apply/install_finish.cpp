#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <unordered_set>

#include "apply/install_run.hpp"
#include "mg/patchkit/blake3.hpp"
#include "mg/patchkit/path_safety.hpp"

namespace mg::patchkit::apply {

namespace {

struct Verified {
  fs::path staging_path;
  std::size_t index = 0;
  fs::path journal_path;
};

Error os_error(const std::error_code& ec) {
  return Error(ec.message());
}

bool has_metadata(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

Task<Result<std::vector<Verified>>> verify_targets(const RunContext& run, TargetList& targets) {
  const auto& files = run.manifest.files;
  std::uint64_t total = 0;
  for (const auto& t : targets)
    total += files[t->index].size;
  report(run.progress, Phase::verifying, 0, total);

  std::vector<Verified> verified;
  std::uint64_t done = 0;
  for (auto& t : targets) {
    const FileEntry& entry = files[t->index];
    if (::fsync(t->file.get()) != 0) co_return last_os_error();
    t->file.close();
    t->journal.close();
    auto job = [p = t->staging_path] { return hash_file(p); };
    auto hash = co_await run_blocking(std::move(job));
    co_await stop_if_aborted();
    CO_TRY(hash);
    if (*hash != entry.hash) {
      ::unlink(t->staging_path.c_str());
      ::unlink(t->journal_path.c_str());
      co_return Error::format("{} came out wrong; try again", entry.path);
    }
    done += entry.size;
    report(run.progress, Phase::verifying, done, total);
    verified.push_back(Verified{t->staging_path, t->index, t->journal_path});
  }
  co_return verified;
}

// Moves the verified copies into place. No waits from here on: the run completes whatever comes.
Status install_files(const RunContext& run, const std::vector<Verified>& verified) {
  const std::uint64_t count = verified.size();
  report(run.progress, Phase::installing, 0, count);
  const fs::path trash = run.state_dir / "trash";
  std::error_code ec;
  fs::create_directories(trash, ec);
  if (ec) return os_error(ec);

  std::uint64_t installed = 0;
  for (const Verified& v : verified) {
    const FileEntry& entry = run.manifest.files[v.index];
    fs::path dest = *join_relative(run.patcher.install_dir, entry.path);
    fs::path trashed = trash / v.staging_path.filename();
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return os_error(ec);
    bool had_old = has_metadata(dest);
    if (had_old) {
      ::unlink(trashed.c_str());
      if (::rename(dest.c_str(), trashed.c_str()) != 0)
        return last_os_error().context(
            fmt::format("cannot replace {} (is the game still open?)", entry.path));
    }
    if (::rename(v.staging_path.c_str(), dest.c_str()) != 0) {
      Error cause = last_os_error();
      if (had_old) ::rename(trashed.c_str(), dest.c_str());
      return std::move(cause).context(fmt::format("cannot install {}", entry.path));
    }
    ::unlink(v.journal_path.c_str());
    report(run.progress, Phase::installing, ++installed, count);
  }
  fs::remove_all(trash, ec);
  return {};
}

// Deletes what the old state lists and the release no longer has. Files the state never listed
// stay; so do folders.
void remove_dropped(const RunContext& run, const State& old_state) {
  std::unordered_set<std::string_view> kept;
  for (const auto& f : run.manifest.files)
    kept.insert(f.path);
  for (const auto& [path, stamp] : old_state.files) {
    if (kept.contains(path)) continue;
    // The state file is on the player's disk, not signed: never follow it out of the folder.
    if (auto p = join_relative(run.patcher.install_dir, path)) ::unlink(p->c_str());
  }
}

Status write_new_state(const RunContext& run) {
  State state;
  state.manifest = run.release.manifest;
  state.version = run.release.version;
  state.build = run.release.build;
  for (const auto& entry : run.manifest.files) {
    auto stamp = stamp_of(*join_relative(run.patcher.install_dir, entry.path));
    if (!stamp) return Error::format("{} vanished after installing", entry.path);
    state.files[entry.path] = Stamp{stamp->size, stamp->modified, entry.hash};
  }
  return write_state(run.patcher.install_dir, state);
}

}  // namespace

Task<Status> finish_install(const RunContext& run, std::shared_ptr<TargetList>& targets,
                            const State& old_state) {
  if (targets.use_count() != 1) co_return Error("staging still in use");
  auto verified = co_await verify_targets(run, *targets);
  CO_TRY(verified);
  targets.reset();

  CO_TRY(install_files(run, *verified));
  remove_dropped(run, old_state);
  CO_TRY(write_new_state(run));
  report(run.progress, Phase::done, 1, 1);
  co_return Status{};
}

}  // namespace mg::patchkit::apply
