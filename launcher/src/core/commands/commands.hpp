// Command bodies. Each answers a JSON value, or an error whose whole text is the rejection.
#pragma once

#include <boost/json.hpp>
#include <string_view>

#include "core/core.hpp"
#include "mg/base/async.hpp"
#include "mg/base/error.hpp"

namespace mg::launcher {

using Answer = Result<boost::json::value>;

// The page's arguments, checked by key and JSON type. The error names the key and the command.
Result<std::string> arg_string(const boost::json::object& args, std::string_view command,
                               std::string_view key);
Result<bool> arg_bool(const boost::json::object& args, std::string_view command,
                      std::string_view key);

// Local commands: answered inline on the caller's thread.
Answer cmd_boot(Core& core);
Answer cmd_logout(Core& core);
Answer cmd_set_lang(Core& core, const boost::json::object& args);
Answer cmd_set_performance(Core& core, const boost::json::object& args);
Answer cmd_cancel_update(Core& core);
Answer cmd_open_url(Core& core, const boost::json::object& args);
Answer cmd_open_folder(Core& core, const boost::json::object& args);
Answer cmd_client_log(Core& core, const boost::json::object& args);

// Site commands: tasks on the runtime.
Task<Answer> cmd_login(Core& core, boost::json::object args);
Task<Answer> cmd_news(Core& core, boost::json::object args);
Task<Answer> cmd_config(Core& core, boost::json::object args);
Task<Answer> cmd_status(Core& core, boost::json::object args);
Task<Answer> cmd_players(Core& core, boost::json::object args);

// The installed game against the latest release, and the update job.
Task<Answer> cmd_check(Core& core, boost::json::object args);
Task<Answer> cmd_update(Core& core, boost::json::object args);

// The game: a task on the runtime.
Task<Answer> cmd_play(Core& core, boost::json::object args);

// The install folder picker: the chosen folder (stored and saved), nothing when the player
// cancelled, or the error "busy" or "folder".
Task<Result<std::optional<std::filesystem::path>>> choose_install_dir(WindowFramework& app,
                                                                      Launcher& launcher);
Task<Answer> cmd_pick_install_dir(Core& core, boost::json::object args);

// The launcher's own update: tasks on the runtime.
Task<Answer> cmd_launcher_update(Core& core, boost::json::object args);
Task<Answer> cmd_launcher_install(Core& core, boost::json::object args);

// Removes Unicode White_Space from both ends of UTF-8 text.
std::string trim_white_space(std::string_view text);
// The first `n` Unicode scalar values of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n);

}  // namespace mg::launcher
