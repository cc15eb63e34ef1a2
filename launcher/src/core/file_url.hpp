// "file:" URLs of local files.
#pragma once

#include <filesystem>
#include <string_view>

#include "mg/base/error.hpp"

namespace mg::launcher {

// The local path a "file:" URL names: no host or "localhost", an absolute path, escapes decoded.
// Fails for any other scheme or host, a query or fragment, and an escaped "/" or NUL.
Result<std::filesystem::path> file_url_to_path(std::string_view url);

}  // namespace mg::launcher
