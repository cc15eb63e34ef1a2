#include "apply/one_file_each.hpp"

#include <fmt/format.h>

namespace mg::patchkit::apply {

Status OneFileEach::add(const struct stat& st, const std::string& path) {
  auto [it, fresh] = seen_.emplace(Key{st.st_dev, st.st_ino}, path);
  if (fresh || it->second == path) return {};
  return Error::format(
      "{} and {} are one file in the install folder (does its file system ignore letter case?); "
      "neither can be installed there",
      it->second, path);
}

}  // namespace mg::patchkit::apply
