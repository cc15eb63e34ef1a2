// "launcher.log": one line per entry, "{seconds} {text}\n". Logging never fails a caller.
#pragma once

#include <string_view>

#include "main/app.hpp"

namespace mg::launcher {

void log_line(const App& app, std::string_view text);

}  // namespace mg::launcher
