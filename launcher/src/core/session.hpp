// The stored login and the install folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/launcher.hpp"
#include "core/window_framework.hpp"

namespace mg::launcher {

// Whole seconds since the Unix epoch; 0 for a clock before 1970.
std::uint64_t unix_now();

// The stored token while the login is valid: a token and `expires` more than 60 s from now.
std::optional<std::string> session_token(const Settings& settings, std::uint64_t now = unix_now());

// The stored install folder, else "game" in the local data directory, else "./game".
std::filesystem::path resolve_install_dir(const WindowFramework& app, const Settings& settings);

struct Session {
  std::string token;
  std::filesystem::path install_dir;
};
// The token and the install folder, or the error "login".
Result<Session> require_session(const WindowFramework& app, Launcher& launcher);

}  // namespace mg::launcher
