/*
 * Derives the session from stored settings: a token counts only while it is more than a minute
 * from expiry, and the game folder defaults to "game" under the local data folder, else under the
 * working directory.
 */
#include "main/session.hpp"

#include <chrono>

namespace mg::launcher {

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : std::uint64_t(secs);
}

std::optional<std::string> session_token(const Settings& s, std::uint64_t now) {
  // With expires 1000, the token is used only while now is below 940.
  if (!s.token.empty() && s.expires > now + 60) return s.token;
  return std::nullopt;
}

std::filesystem::path resolve_install_dir(const App& app, const Settings& s) {
  if (s.install_dir) return *s.install_dir;
  if (auto dir = app.local_data_dir()) return *dir / "game";
  return std::filesystem::path(".") / "game";
}

Result<Session> require_session(const App& app, Launcher& launcher) {
  auto settings = launcher.settings.lock();
  auto token = session_token(*settings);
  if (!token) return Error("login");
  return Session{std::move(*token), resolve_install_dir(app, *settings)};
}

}  // namespace mg::launcher
