// A manifest and an install state are outside input, yet they name the files we write, rename and
// delete and the objects we fetch. These checks keep every such name inside its folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mg/base/error.hpp"
#include "mg/patchkit/records.hpp"

namespace mg::patchkit {

// The folder inside an install folder that holds the launcher's own files (install state, staging
// copies, trash).
inline constexpr std::string_view kStateFolder = ".marrowgate";

// The joined form of a relative path: its components, split at "/" and "\" with empty and "."
// components left out, joined with "/". Two spellings of one file have the same joined form.
std::string path_key(std::string_view path);

// True for a path that stays inside any folder it is joined to: not empty, not absolute (no
// leading "/" or "\", no drive letter as in "C:"), no ".." component (components split at "/" and
// "\"), no NUL character (which would cut the name short at the system call), and at least one
// component other than "." (so it names something inside the folder, not the folder itself).
bool is_safe_relative_path(std::string_view path);

// `base` joined with `relative`, where both "/" and "\" separate folders; nothing when `relative`
// is not a safe relative path.
std::optional<std::filesystem::path> join_relative(const std::filesystem::path& base,
                                                   std::string_view relative);

// Refuses a manifest that names a file by an unsafe path (see is_safe_relative_path) or inside
// kStateFolder, lists one file twice (by joined form) or a file as the folder of another, names a
// chunk by a hash that is shorter than two characters or holds anything but "0"-"9" and "a"-"f",
// has a chunk longer than its chunking's `max`, or has chunks whose lengths do not add up to their
// file's size. The error names the entry. Run on a manifest after its hash matched and before
// anything uses it.
Status validate_manifest(const Manifest& manifest);

}  // namespace mg::patchkit
