// The launcher's application context: its compiled-in configuration, page permissions, icons
// and page scripts, handed whole to the window framework.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mg/base/error.hpp"
#include "mg/shell/app_context.hpp"

namespace mg::launcher {

inline constexpr const char* kIdentifier = "com.quillfen.marrowgate";
inline constexpr const char* kProductName = "Marrowgate";
inline constexpr const char* kMainWindow = "main";

// "https://host" of a site address: scheme and host (with its port), no path, no final "/".
std::string site_origin(std::string_view site_url);

shell::AppConfiguration app_configuration();
// The one grant of the page permissions: what the window "main" may call from a local page.
std::vector<std::string> main_window_grant();
Result<shell::PermissionTables> permission_tables();

// The icon the framework gives every window and the tray; nothing when it cannot be loaded.
std::optional<shell::Image> load_default_window_icon();

// Builds the whole context from compiled-in data. Its conversions work on constants; a failure
// means the program itself is broken.
Result<shell::AppContext> build_context(shell::EmbeddedAssetTable table);

}  // namespace mg::launcher
