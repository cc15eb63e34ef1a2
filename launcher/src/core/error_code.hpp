// The short code a failed command answers the page.
#pragma once

#include <string>

#include "mg/base/error.hpp"

namespace mg::launcher {

// "login", "offline", "running" or "busy" when the whole chain names such a failure; else the
// chain.
std::string error_code(const Error& error);

}  // namespace mg::launcher
