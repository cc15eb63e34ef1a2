#include "apply/file_errors.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace mg::patchkit::apply {

Error file_error(std::string_view what, std::string_view path, int err) {
  return Error(std::error_code(err, std::system_category()).message())
      .context(fmt::format("cannot {} {}", what, path));
}

std::string shown_path(const std::filesystem::path& install_dir, const std::filesystem::path& p) {
  std::filesystem::path rel = p.lexically_relative(install_dir);
  if (rel.empty() || *rel.begin() == "..") return p.string();
  return rel.generic_string();
}

Status create_folders(const std::filesystem::path& root, std::string_view relative) {
  std::filesystem::path p = root;
  for (std::size_t start = 0; start <= relative.size();) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    p /= relative.substr(start, end - start);
    std::string_view shown = relative.substr(0, end);
    start = end + 1;
    if (::mkdir(p.c_str(), 0755) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST)
      return Error::format("cannot create {}: something that is not a folder is in the way", shown);
    return file_error("create", shown, err);
  }
  return {};
}

}  // namespace mg::patchkit::apply
