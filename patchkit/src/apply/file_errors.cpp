/*
 * Builds the file errors shown to the player and creates folder paths one step at a time.
 * file_error adds write advice to the system's text, then wraps it in "cannot {what} {absolute
 * path}". make_folders walks the relative path a component at a time and calls mkdir on each
 * prefix. EEXIST is accepted only when a folder is already there. The own flag decides whether a
 * link at a name is followed through stat or is examined with lstat and removed.
 */
#include "apply/file_errors.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "mg/base/file.hpp"

namespace mg::patchkit::apply {

namespace fs = std::filesystem;

Error advised(Error cause) {
  return advise_write(std::move(cause), "free some space on the disk and try again",
                      "make the folder writable or pick another install folder");
}

Error file_error(std::string_view what, const fs::path& path, int err) {
  return file_error(what, path, os_error(err));
}

Error file_error(std::string_view what, const fs::path& path, Error cause) {
  return advised(std::move(cause)).context(fmt::format("cannot {} {}", what, shown(path)));
}

std::string shown(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  // If the path cannot be made absolute (ec set), it is shown as it was given.
  return (ec ? p : abs).string();
}

std::string shown_in(std::string_view path, const fs::path& install_dir) {
  return fmt::format("{} in {}", path, shown(install_dir));
}

namespace {

Status make_folders(const fs::path& root, std::string_view relative, bool own) {
  fs::path p = root;
  // For "data/maps", the first pass takes "data" (end 4, start 5), the second takes "maps" (end 9,
  // start 10), and the loop stops. An empty relative makes one pass on root itself, which already
  // exists.
  for (std::size_t start = 0; start <= relative.size();) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    p /= relative.substr(start, end - start);
    start = end + 1;
    // A link removed here may be put back by another program at once: tried again, then refused.
    for (int attempt = 0;; ++attempt) {
      if (::mkdir(p.c_str(), 0755) == 0) break;
      int err = errno;
      if (err != EEXIST) return file_error("create", p, err);
      struct stat st {};
      // The run's own folders are taken only as they are; others also through a link (a
      // sub-folder of the game on another disk).
      int found = own ? ::lstat(p.c_str(), &st) : ::stat(p.c_str(), &st);
      // With stat, a link to a folder counts as a folder. A broken link fails stat and falls
      // through as something in the way.
      if (found == 0 && S_ISDIR(st.st_mode)) break;
      // At most two links are removed and mkdir retried. A link found a third time is refused as
      // in the way.
      if (own && found == 0 && S_ISLNK(st.st_mode) && attempt < 2) {
        if (::unlink(p.c_str()) != 0 && errno != ENOENT)
          return file_error("remove the link", p, errno);
        continue;
      }
      return Error::format(
          "cannot create {}: something that is not a folder is in the way; move it away and try "
          "again",
          shown(p));
    }
  }
  return {};
}

}  // namespace

Status create_folders(const fs::path& root, std::string_view relative) {
  return make_folders(root, relative, false);
}

Status create_work_folders(const fs::path& root, std::string_view relative) {
  return make_folders(root, relative, true);
}

}  // namespace mg::patchkit::apply
