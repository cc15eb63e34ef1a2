// A manifest and an install state are outside input, yet they name the files we write, rename and
// delete and the objects we fetch. These checks keep every such name inside its folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "mg/base/error.hpp"
#include "mg/patchkit/records.hpp"

namespace mg::patchkit {

// True for a path that stays inside any folder it is joined to: not empty, not absolute (no
// leading "/" or "\", no drive letter as in "C:"), no ".." component (components split at "/" and
// "\"), and no NUL character (which would cut the name short at the system call).
bool is_safe_relative_path(std::string_view path);

// `base` joined with `relative`, where both "/" and "\" separate folders; nothing when `relative`
// is not a safe relative path.
std::optional<std::filesystem::path> join_relative(const std::filesystem::path& base,
                                                   std::string_view relative);

// Refuses a manifest that names a file by an unsafe path (see is_safe_relative_path) or a chunk by
// a hash that is shorter than two characters or holds anything but "0"-"9" and "a"-"f". The error
// names the entry. Run on a manifest after its hash matched and before anything uses it.
Status validate_manifest(const Manifest& manifest);

}  // namespace mg::patchkit
