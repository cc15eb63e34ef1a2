#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "apply/descriptor.hpp"
#include "apply/file_errors.hpp"
#include "apply/install_run.hpp"
#include "apply/one_file_each.hpp"
#include "mg/base/file.hpp"
#include "mg/patchkit/blake3.hpp"
#include "mg/patchkit/path_safety.hpp"

namespace mg::patchkit::apply {

namespace {

struct Verified {
  Target target;
  CopyCheck checked;  // what the copy was when it was found right
  // What the install state records for the installed file: the stamp of the bytes hashed.
  std::optional<FileStamp> stamp;
};

bool has_metadata(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The copies the download found right; each was checked as soon as it was complete.
Result<std::vector<Verified>> verified_copies(const Staging& staging) {
  std::vector<Verified> verified;
  verified.reserve(staging.targets.size());
  for (std::size_t i = 0; i < staging.targets.size(); ++i) {
    if (!staging.checked[i]) return Error("staging still in use");
    verified.push_back(Verified{staging.targets[i], *staging.checked[i], {}});
  }
  return verified;
}

// Just before a verified copy is moved into place: whether it is still the copy that was hashed.
// One that changed since (another program wrote to it, or put another file there) is hashed again
// and moved only if it is still right; the stamp then describes the bytes hashed last.
Status confirm_copy(Verified& v, const FileEntry& entry) {
  struct stat st {};
  if (::fstatat(v.target.folder->get(), v.target.copy.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      v.checked.same(st))
    return {};
  auto checked = TRY(check_copy(v.target, entry.hash));
  if (!checked) return discard_wrong_copy(v.target, entry.path);
  v.checked = *checked;
  return {};
}

// A failed move of an installed file. Only a file in use is worth asking the player about; a
// folder without write access or any other cause cannot be fixed by closing the game.
Error replace_error(int err, const std::string& path, const fs::path& install_dir) {
  Error cause(std::error_code(err, std::system_category()).message());
  if (err == ETXTBSY || err == EBUSY)
    return std::move(cause).context(
        fmt::format("cannot replace {} (is the game still open?)", path));
  return advised(std::move(cause))
      .context(fmt::format("cannot replace {}", shown_in(path, install_dir)));
}

// Copies `from` to the open file `out`. Written out here because the library's copy turns a
// short copy (a disk that fills part-way) into "Input/output error".
Status copy_file_to(const Target& from, int out) {
  Fd in = open_copy(from);
  if (!in) return last_os_error();
  for (;;) {
    ssize_t n = ::copy_file_range(in.get(), nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
      break;  // copied by hand below, from where it stopped
    if (n < 0) return last_os_error();
    if (n == 0) return {};
  }
  std::vector<char> buf(std::size_t{1} << 16);
  for (;;) {
    ssize_t got = ::read(in.get(), buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return last_os_error();
    if (got == 0) return {};
    TRY(write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(got))));
  }
}

// Moves a verified staging copy to `dest`, which lies on another file system (a sub-folder that is
// a link to another disk): copied beside `dest` and flushed there, then renamed over it, so `dest`
// is either the old file or the whole new one. The copy is always a new file, never written
// through whatever had its name.
Status install_across(const Target& copy, const fs::path& dest) {
  fs::path temp = dest;
  temp.replace_filename("." + dest.filename().string() + ".marrowgate-new");
  TRY(replace_file(dest, [&](int out) { return copy_file_to(copy, out); },
                   {.temporary = temp, .kind = Temporary::fresh, .flush = true}));
  ::unlinkat(copy.folder->get(), copy.copy.c_str(), 0);
  return {};
}

// What must go before the verified files can be put in place: old files of the game that stand
// where a new file's folder goes, and old folders of the game where a new file goes.
struct Clearing {
  std::vector<fs::path> files;    // deleted first
  std::vector<fs::path> folders;  // then removed, deepest first
};

// Whether everything inside `folder` (relative path `rel`, joined form) is a file the old state
// lists, collecting it for deletion; otherwise the first path that is not.
std::optional<std::string> collect_folder(const RunContext& run, const fs::path& folder,
                                          const std::string& rel, Clearing& clearing) {
  std::error_code ec;
  std::vector<std::pair<fs::path, std::string>> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    entries.emplace_back(it->path(), rel + "/" + it->path().filename().string());
  if (ec) return rel;
  for (const auto& [path, key] : entries) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return key;
    if (S_ISDIR(st.st_mode)) {
      if (auto blocker = collect_folder(run, path, key, clearing)) return blocker;
    } else if (run.old_files.contains(key)) {
      clearing.files.push_back(path);
    } else {
      return key;
    }
  }
  clearing.folders.push_back(folder);
  return std::nullopt;
}

// Plans what must be deleted for the verified files to go in place, and refuses when that would
// take anything the old state does not list: a player's own file is never deleted.
Result<Clearing> plan_clearing(const RunContext& run, const std::vector<Verified>& verified) {
  Clearing clearing;
  std::unordered_set<std::string> planned;
  // What each folder on the way is, looked at once: tens of thousands of files share a few
  // hundred folders. Nothing changes on disk while the plan is made.
  struct Seen {
    Kind kind;
    bool present;  // has metadata (a broken link has, a missing path has not)
  };
  std::unordered_map<std::string, Seen> seen;
  for (const Verified& v : verified) {
    const std::string& path = run.manifest.files[v.target.index].path;
    const std::string key = path_key(path);
    // Each folder on the way must be a folder or missing; an old file of the game in the way goes.
    for (std::size_t slash = key.find('/'); slash != std::string::npos;
         slash = key.find('/', slash + 1)) {
      std::string folder = key.substr(0, slash);
      fs::path p = *join_relative(run.patcher.install_dir, folder);
      auto [at, fresh] = seen.try_emplace(folder, Seen{Kind::missing, false});
      if (fresh) {
        at->second.kind = kind_of(p);
        at->second.present = at->second.kind == Kind::folder || has_metadata(p);
      }
      const Seen here = at->second;
      // A link that leads nowhere (or round in a loop) is in the way like any file.
      if (here.kind == Kind::missing && !here.present) break;
      if (here.kind == Kind::folder || planned.contains(folder)) continue;
      if (!run.old_files.contains(folder) && here.present) {
        return Error::format(
            "cannot install {}: {} is in the way and is not a file of the game; move it away and "
            "try again",
            shown_in(path, run.patcher.install_dir), folder);
      }
      clearing.files.push_back(p);
      planned.insert(folder);
      break;
    }
    // A folder where the file goes may go only when nothing but old files of the game is in it.
    fs::path dest = *join_relative(run.patcher.install_dir, path);
    struct stat st {};
    if (::lstat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (auto blocker = collect_folder(run, dest, key, clearing)) {
        return Error::format(
            "cannot install {}: the folder in its place holds {}, which is not a file of the game; "
            "move it away and try again",
            shown_in(path, run.patcher.install_dir), *blocker);
      }
    }
  }
  return clearing;
}

Status clear_the_way(const Clearing& clearing) {
  for (const fs::path& p : clearing.files) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return file_error("delete", p, errno);
  }
  for (const fs::path& p : clearing.folders) {
    if (::rmdir(p.c_str()) != 0 && errno != ENOENT)
      return file_error("remove the folder", p, errno);
  }
  return {};
}

// Moves the verified copies into place. No waits from here on: the run completes whatever comes.
Status install_files(const RunContext& run, std::vector<Verified>& verified) {
  const std::uint64_t count = verified.size();
  report(run.progress, Phase::installing, 0, count);
  Clearing clearing = TRY(plan_clearing(run, verified));
  TRY(clear_the_way(clearing));

  const fs::path& root = run.patcher.install_dir;
  const fs::path trash = run.state_dir / "trash";
  TRY(create_work_folders(root, fmt::format("{}/trash", kStateFolder)));
  Fd trash_folder = open_work_folder(run.state_dir, "trash");
  if (!trash_folder) return file_error("open", trash, errno);

  // The files this run has put in place. On a folder that ignores letter case, a path of the
  // release can find one of them already there under another spelling: moving it aside would
  // leave one file standing for two, which a cache of the file system may even hide afterwards.
  OneFileEach put_in_place;
  std::uint64_t installed = 0;
  for (Verified& v : verified) {
    const FileEntry& entry = run.manifest.files[v.target.index];
    fs::path dest = *join_relative(run.patcher.install_dir, entry.path);
    const std::string& trashed = v.target.copy;
    const int staging = v.target.folder->get();
    const std::string key = path_key(entry.path);
    if (auto slash = key.rfind('/'); slash != std::string::npos)
      TRY(create_folders(run.patcher.install_dir, key.substr(0, slash)));
    TRY(confirm_copy(v, entry));
    struct stat old {};
    bool had_old = ::lstat(dest.c_str(), &old) == 0;
    if (had_old) TRY(put_in_place.check(old, entry.path));
    bool across = false;
    if (had_old) {
      ::unlinkat(trash_folder.get(), trashed.c_str(), 0);
      if (::renameat(AT_FDCWD, dest.c_str(), trash_folder.get(), trashed.c_str()) != 0) {
        if (errno != EXDEV) return replace_error(errno, entry.path, root);
        // The file is on another file system than the trash folder: replaced there instead.
        across = true;
        had_old = false;
      }
    }
    if (!across && ::renameat(staging, v.target.copy.c_str(), AT_FDCWD, dest.c_str()) != 0) {
      if (errno != EXDEV) {
        Error cause = last_os_error();
        if (had_old) ::renameat(trash_folder.get(), trashed.c_str(), AT_FDCWD, dest.c_str());
        return advised(std::move(cause))
            .context(fmt::format("cannot install {}", shown_in(entry.path, root)));
      }
      across = true;
    }
    if (across) {
      Status copied = install_across(v.target, dest);
      if (!copied) {
        return advised(std::move(copied).error())
            .context(fmt::format("cannot install {}", shown_in(entry.path, root)));
      }
      // A copy made on the other file system: its own stamp, taken at once.
      v.stamp = stamp_of(dest);
      struct stat st {};
      if (::stat(dest.c_str(), &st) == 0) TRY(put_in_place.add(st, entry.path));
    } else {
      // Renamed, the hashed file is the installed one; anything else there came out wrong.
      struct stat st {};
      if (::lstat(dest.c_str(), &st) != 0 || !v.checked.moved_to(st))
        return Error::format("{} came out wrong; try again", entry.path);
      v.stamp = v.checked.stamp();
      TRY(put_in_place.add(st, entry.path));
    }
    ::unlinkat(staging, v.target.journal.c_str(), 0);
    // The old version is of no more use once the new one is in place. Deleted here, its cost
    // (large for a large file) falls in a step that reports, not in the quiet end of the run.
    if (had_old) ::unlinkat(trash_folder.get(), trashed.c_str(), 0);
    report(run.progress, Phase::installing, ++installed, count);
  }
  // What earlier runs that failed part-way left.
  std::error_code ec;
  fs::remove_all(trash, ec);
  return {};
}

// Deletes what the old state lists and the release no longer has, comparing joined forms: a file
// the release only spells differently stays. Files the state never listed stay. A folder that
// held a deleted file goes once it is empty, and so do the folders above it that this empties:
// one that holds anything else (a player's file, a file of the release) is never touched.
void remove_dropped(const RunContext& run) {
  std::unordered_set<std::string> kept;
  for (const auto& f : run.manifest.files)
    kept.insert(path_key(f.path));
  std::set<std::string, std::greater<>> folders;  // deepest first: a child sorts after its parent
  // old_files holds only paths that are safe to join: the state file is on the player's disk,
  // not signed, and is never followed out of the folder.
  for (const auto& [key, stamp] : run.old_files) {
    if (kept.contains(key)) continue;
    fs::path p = *join_relative(run.patcher.install_dir, key);
    // Only a file: a folder of that name holds what some other path put there.
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(p.c_str());
    for (auto slash = key.rfind('/'); slash != std::string::npos;
         slash = key.rfind('/', slash - 1)) {
      folders.insert(key.substr(0, slash));
      if (slash == 0) break;
    }
  }
  // rmdir takes only an empty folder, and never a link to one.
  for (const std::string& folder : folders)
    ::rmdir(join_relative(run.patcher.install_dir, folder)->c_str());
}

// Stamps every file of the release and writes the new state. A rebuilt file gets the stamp of
// the bytes that were hashed; a file found current, that of the file as it is now. Two of its
// paths that are one file on disk are stamped by neither: the state would vouch for a file that
// is right for one of them.
Status write_new_state(const RunContext& run, const std::vector<Verified>& verified) {
  State state;
  state.manifest = run.release.manifest;
  state.version = run.release.version;
  state.build = run.release.build;
  state.files.reserve(run.manifest.files.size());
  std::vector<const Verified*> rebuilt(run.manifest.files.size(), nullptr);
  for (const Verified& v : verified)
    rebuilt[v.target.index] = &v;
  OneFileEach one_file_each;
  for (std::size_t i = 0; i < run.manifest.files.size(); ++i) {
    const FileEntry& entry = run.manifest.files[i];
    fs::path p = *join_relative(run.patcher.install_dir, entry.path);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0)
      return Error::format("{} vanished after installing", entry.path);
    auto stamp = rebuilt[i] ? rebuilt[i]->stamp : stamp_of(st);
    if (!stamp) return Error::format("{} vanished after installing", entry.path);
    TRY(one_file_each.add(st, entry.path));
    state.files[entry.path] = Stamp{stamp->size, stamp->modified, entry.hash};
  }
  // The folder is made sure of again: a link put in its place would take the state elsewhere.
  TRY(create_work_folders(run.patcher.install_dir, kStateFolder));
  Status written = write_state(run.patcher.install_dir, state);
  if (written) return {};
  return file_error("write", run.state_dir / "state.json", std::move(written).error());
}

// What earlier runs left in the staging folder (journals of files that were then found current,
// copies of files that no release since has rebuilt): after a success none of it is of use.
void clear_staging(const RunContext& run) {
  Fd folder = open_work_folder(run.state_dir, "staging");
  DIR* dir = folder ? ::fdopendir(folder.get()) : nullptr;
  if (!dir) return;
  // The listing owns the descriptor from here on, and closes it.
  folder.release();
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  for (const std::string& name : names) {
    // Only what the run never makes there (a folder) is removed by its path.
    if (::unlinkat(::dirfd(dir), name.c_str(), 0) != 0 && errno == EISDIR) {
      std::error_code ignored;
      fs::remove_all(run.state_dir / "staging" / name, ignored);
    }
  }
  ::closedir(dir);
}

}  // namespace

Task<Status> finish_install(const RunContext& run, std::shared_ptr<Staging>& staging) {
  if (staging.use_count() != 1) co_return Error("staging still in use");
  CO_TRY_INTO(std::vector<Verified> verified, verified_copies(*staging));
  staging.reset();

  CO_TRY(install_files(run, verified));
  // Stamping tens of thousands of files and writing their state takes a while and has no
  // progress of its own: it runs on the blocking pool, and installing's last report stands for it.
  auto end = [&run, &verified]() -> Status {
    remove_dropped(run);
    TRY(write_new_state(run, verified));
    clear_staging(run);
    return {};
  };
  auto ended = co_await run_blocking(std::move(end));
  CO_TRY(ended);
  report(run.progress, Phase::done, 1, 1);
  co_return Status{};
}

}  // namespace mg::patchkit::apply
