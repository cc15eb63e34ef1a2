// Whole-file reads with errors as values.
#pragma once

#include <filesystem>
#include <string>

#include "mg/base/error.hpp"

namespace mg {

// The operating system's message for an errno value.
Error os_error(int err);

// Reads a whole regular file. The error is the operating system's (a folder reads as
// "Is a directory").
Result<std::string> read_file(const std::filesystem::path& path);

// Raises the soft limit on open files to the hard limit, as desktop programs do at start-up.
// Nothing relies on it: a failure is ignored.
void raise_open_file_limit();

}  // namespace mg
