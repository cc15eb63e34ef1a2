// "launcher.log": one line per entry, "{seconds} {text}\n". Logging never fails a caller.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/window_framework.hpp"

namespace mg::launcher {

// Writes one entry. Texts from the page and from servers arrive as they came; so that each entry
// stays one line, control characters and line separators are written as escapes ("\n", "\x1b",
// "\u{85}", "\u{2028}"), and so is each byte that is not part of valid UTF-8.
void log_line(const WindowFramework& app, std::string_view text);
// The same, into "launcher.log" of the local data directory `dir`.
void log_line_in(const std::filesystem::path& dir, std::string_view text);

// The text as log_line writes it.
std::string escape_log_text(std::string_view text);

}  // namespace mg::launcher
