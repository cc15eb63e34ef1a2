/*
 * Finds two release paths that lead to one file on disk, by keeping each file's device and inode
 * with the first path it was met under.
 */
#include "apply/one_file_each.hpp"

#include <fmt/format.h>

namespace mg::patchkit::apply {

namespace {
Error one_file(const std::string& first, const std::string& second) {
  return Error::format(
      "{} and {} are one file in the install folder (does its file system ignore letter case?); "
      "neither can be installed there",
      first, second);
}
}  // namespace

Status OneFileEach::add(const struct stat& st, const std::string& path) {
  auto [it, fresh] = seen_.emplace(Key{st.st_dev, st.st_ino}, path);
  // emplace keeps the first path, so meeting a file again under that same path is no conflict;
  // only a different path fails.
  if (fresh || it->second == path) return {};
  return one_file(it->second, path);
}

Status OneFileEach::check(const struct stat& st, const std::string& path) const {
  auto it = seen_.find(Key{st.st_dev, st.st_ino});
  if (it == seen_.end() || it->second == path) return {};
  return one_file(it->second, path);
}

}  // namespace mg::patchkit::apply
