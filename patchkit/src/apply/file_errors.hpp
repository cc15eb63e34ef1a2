// Failures of file operations in the install folder, said as the player can act on them: the
// operation, the absolute path, the system's text and, where the player can fix it, what to do
// ("cannot create /home/ana/Games/Marrowgate/data/maps: Permission denied; make the folder
// writable or pick another install folder").
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "mg/base/error.hpp"

namespace mg::patchkit::apply {

// `cause` with what the player can do when it is a full disk or a folder that may not be
// written.
Error advised(Error cause);

// "cannot {what} {path, absolute}: {the system's text for err}", advised.
Error file_error(std::string_view what, const std::filesystem::path& path, int err);
// The same with a cause that is already an error.
Error file_error(std::string_view what, const std::filesystem::path& path, Error cause);

// `p` as errors show it: absolute.
std::string shown(const std::filesystem::path& p);

// A release's path as errors show it: "{path} in {install folder, absolute}".
std::string shown_in(std::string_view path, const std::filesystem::path& install_dir);

// Creates the folder `relative` (folders separated by "/") inside `root`, with every folder on
// its way that is missing; `root` must exist. The error names the first folder that could not be
// made, and a file or a broken link where a folder must be is "in the way" rather than the system's
// "File exists".
Status create_folders(const std::filesystem::path& root, std::string_view relative);

// As create_folders, for the run's own folders (".marrowgate" and its work folders): a symbolic
// link at one of their names is removed, never followed, and a real folder made in its place, so
// that nothing the run puts there lands outside the install folder.
Status create_work_folders(const std::filesystem::path& root, std::string_view relative);

}  // namespace mg::patchkit::apply
