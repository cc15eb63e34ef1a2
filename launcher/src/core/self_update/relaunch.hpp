// Replacing the running launcher's executable and starting the new one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "mg/base/error.hpp"

namespace mg::launcher {

// The file this process runs from.
Result<std::filesystem::path> running_executable();

// Writes `content` to a temporary file beside `executable`, makes it executable and renames it
// over `executable`. On failure the temporary file is removed and `executable` is untouched.
Status replace_executable(const std::filesystem::path& executable, std::string_view content);

// Starts `executable` (without arguments, in this process's folder and environment) as soon as
// the process `wait_for` has ended, so that the new launcher does not find the old one still
// holding the single-instance name. Returns once the waiting process is set up; it is not a
// child of this process.
Status start_after_exit(const std::filesystem::path& executable, pid_t wait_for);

}  // namespace mg::launcher
