// Failures of file operations in the install folder, said as the player can act on them: the
// operation, the path relative to the install folder, then the system's text ("cannot create
// data/maps: Permission denied").
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "mg/base/error.hpp"

namespace mg::patchkit::apply {

// "cannot {what} {path}: {the system's text for err}".
Error file_error(std::string_view what, std::string_view path, int err);

// `p` relative to `install_dir`, with "/" between folders; `p` itself when it lies outside.
std::string shown_path(const std::filesystem::path& install_dir, const std::filesystem::path& p);

// Creates the folder `relative` (folders separated by "/") inside `root`, with every folder on
// its way that is missing; `root` must exist. The error names the first folder that could not be
// made, and a file or a broken link where a folder must be is "in the way" rather than the system's
// "File exists".
Status create_folders(const std::filesystem::path& root, std::string_view relative);

}  // namespace mg::patchkit::apply
