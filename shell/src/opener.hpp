// The desktop's default handler for a URI or a path. Main thread.
#pragma once

#include <string>

#include "mg/base/error.hpp"

namespace mg::shell {

Status open_with_default_handler(const std::string& target);

}  // namespace mg::shell
