// "launcher.json": reading with its strict rules (any failure gives the defaults) and the exact
// eight-line writer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/launcher.hpp"
#include "mg/base/error.hpp"

namespace mg::launcher {

// Parses the text of a settings file; an error names what was wrong.
Result<Settings> parse_settings(std::string_view text);
// Reads the file; a missing, unreadable or malformed file gives every field at its default, and
// so does one that is not a regular file (a link is not followed), which is logged.
Settings load_settings(const std::filesystem::path& path);
// The file's text: one member per line, two-space indent, no line break after the brace.
Result<std::string> settings_json(const Settings& settings);
// Writes a new "<name>.tmp" (mode 0600; whatever had that name is removed first) and renames it
// over the file. A file that is not a regular file (a link) is left alone and the save fails.
Status save_settings(const Settings& settings, const std::filesystem::path& path);

}  // namespace mg::launcher
