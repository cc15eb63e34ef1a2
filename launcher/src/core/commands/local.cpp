// The commands answered inline: logout, set_lang, set_performance, cancel_update, open_url,
// open_folder, client_log.
#include <cstdlib>

#include "core/commands/commands.hpp"
#include "core/log.hpp"
#include "core/session.hpp"
#include "core/settings_store.hpp"
#include "mg/base/utf8.hpp"

namespace mg::launcher {

namespace json = boost::json;

namespace {

// The base of the game's own log folder: the user's data folder.
std::filesystem::path user_data_base() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return xdg;
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local/share";
  return {};
}

}  // namespace

// logout, set_lang and set_performance run on the window's thread: they change the record and
// leave its save to the blocking pool. A failed save keeps the change in memory until the next.
Answer cmd_logout(Core& core) {
  {
    auto settings = core.state().settings.lock();
    settings->token.clear();
    settings->expires = 0;
  }
  store_settings_soon(core.shared_state());
  return json::value(nullptr);
}

Answer cmd_set_lang(Core& core, const json::object& args) {
  std::string lang = TRY(arg_string(args, "set_lang", "lang"));
  if (lang == "pt" || lang == "en") {
    core.state().settings.lock()->lang = lang;
    store_settings_soon(core.shared_state());
  }
  return json::value(nullptr);
}

Answer cmd_set_performance(Core& core, const json::object& args) {
  bool on = TRY(arg_bool(args, "set_performance", "on"));
  core.state().settings.lock()->performance = on;
  store_settings_soon(core.shared_state());
  return json::value(nullptr);
}

Answer cmd_cancel_update(Core& core) {
  auto handle = core.state().update_handle.lock();
  if (*handle) {
    handle->value().abort();
    core.state().cancelled_update = std::move(*handle);
    handle->reset();
  }
  return json::value(nullptr);
}

Answer cmd_open_url(Core& core, const json::object& args) {
  std::string url = TRY(arg_string(args, "open_url", "url"));
  if (!url.starts_with("https://")) return Error("url");
  auto opened = core.framework().open_external(url);
  if (!opened) return Error(opened.error().full());
  return json::value(nullptr);
}

Answer cmd_open_folder(Core& core, const json::object& args) {
  std::string which = TRY(arg_string(args, "open_folder", "which"));
  std::filesystem::path folder;
  if (which == "logs") {
    folder = user_data_base() / "godot/app_userdata/Marrowgate/logs";
  } else {
    auto settings = core.state().settings.lock();
    folder = resolve_install_dir(core.framework(), *settings);
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  auto absolute = std::filesystem::absolute(folder, ec);
  if (!ec) folder = absolute;
  auto opened = core.framework().open_external(folder.string());
  if (!opened) return Error(opened.error().full());
  return json::value(nullptr);
}

Answer cmd_client_log(Core& core, const json::object& args) {
  std::string line = TRY(arg_string(args, "client_log", "line"));
  log_line(core.framework(), fmt::format("page: {}", first_chars(line, 500)));
  return json::value(nullptr);
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A lead byte starts a new scalar value; continuation bytes belong to the previous one.
    if (!is_utf8_continuation(text[i])) {
      if (count == n) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

}  // namespace mg::launcher
