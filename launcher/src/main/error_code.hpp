// The short code a failed command answers the page.
#pragma once

#include <string>

#include "mg/base/error.hpp"

namespace mg::launcher {

// "login", "offline" or "running" when the whole chain names such a failure; else the chain.
std::string error_code(const Error& error);

}  // namespace mg::launcher
