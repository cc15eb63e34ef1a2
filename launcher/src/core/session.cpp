/*
 * Derives what a logged-in action needs from the stored settings: the token, if it has more than a
 * minute left, and the install folder as an absolute path. require_session holds the settings lock
 * while it reads both, so they come from one record.
 */
#include "core/session.hpp"

#include <chrono>

namespace mg::launcher {

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : std::uint64_t(secs);
}

std::optional<std::string> session_token(const Settings& s, std::uint64_t now) {
  // Expiry exactly 60 s away already counts as expired: with now = 1000 and expires = 1060, there
  // is no token.
  if (!s.token.empty() && s.expires > now + 60) return s.token;
  return std::nullopt;
}

std::filesystem::path resolve_install_dir(const WindowFramework& app, const Settings& s) {
  std::filesystem::path dir = std::filesystem::path(".") / "game";
  if (s.install_dir) {
    dir = *s.install_dir;
  } else if (auto data = app.local_data_dir()) {
    dir = *data / "game";
  }
  // Absolute once read: the game is started after changing into this folder, where a relative
  // path would name another one.
  std::error_code ec;
  auto absolute = std::filesystem::absolute(dir, ec);
  // If the absolute path cannot be formed, the folder is returned as it was, possibly relative.
  return ec ? dir : absolute;
}

Result<Session> require_session(const WindowFramework& app, Launcher& launcher) {
  auto settings = launcher.settings.lock();
  auto token = session_token(*settings);
  if (!token) return Error("login");
  return Session{std::move(*token), resolve_install_dir(app, *settings)};
}

}  // namespace mg::launcher
