/*
 * Routes the page's command names to their bodies. An inline body runs at once and is answered
 * before invoke_handler returns; a task body is spawned on the core's executor and answered when
 * it ends. answer turns a command's Result into the reply's success flag and payload. The arg
 * helpers check an argument's presence and JSON type and give every command the same error text.
 */
#include <array>
#include <variant>

#include "core/commands/commands.hpp"
#include "core/core.hpp"
#include "mg/base/json_util.hpp"

namespace mg::launcher {

namespace json = boost::json;

namespace {

using InlineBody = Answer (*)(Core&, const json::object&);
using TaskBody = Task<Answer> (*)(Core&, json::object);

// The variant says how a body is run: InlineBody directly on the caller's thread, TaskBody as a
// spawned coroutine.
struct Command {
  std::string_view name;
  std::variant<InlineBody, TaskBody> body;
};

// The page's commands that have a body. Names compare byte for byte.
const std::array kCommands = {
    Command{"boot", InlineBody([](Core& c, const json::object&) { return cmd_boot(c); })},
    Command{"login", TaskBody(cmd_login)},
    Command{"logout", InlineBody([](Core& c, const json::object&) { return cmd_logout(c); })},
    Command{"news", TaskBody(cmd_news)},
    Command{"config", TaskBody(cmd_config)},
    Command{"status", TaskBody(cmd_status)},
    Command{"players", TaskBody(cmd_players)},
    Command{"check", TaskBody(cmd_check)},
    Command{"update", TaskBody(cmd_update)},
    Command{"play", TaskBody(cmd_play)},
    Command{"cancel_update",
            InlineBody([](Core& c, const json::object&) { return cmd_cancel_update(c); })},
    Command{"set_lang", InlineBody(cmd_set_lang)},
    Command{"set_performance", InlineBody(cmd_set_performance)},
    Command{"open_folder", InlineBody(cmd_open_folder)},
    Command{"open_url", InlineBody(cmd_open_url)},
    Command{"client_log", InlineBody(cmd_client_log)},
    Command{"pick_install_dir", TaskBody(cmd_pick_install_dir)},
    Command{"launcher_update", TaskBody(cmd_launcher_update)},
    Command{"launcher_install", TaskBody(cmd_launcher_install)},
};

// A success payload goes through sorted_keys before it is sent; a failure sends the error's full
// text as a JSON string.
void answer(const CommandReply& reply, Answer result) {
  if (result) {
    reply(true, sorted_keys(result.value()));
  } else {
    reply(false, json::string(result.error().full()));
  }
}

}  // namespace

// The length check rejects names before the search: the shortest names ("boot", "news", "play")
// have 4 bytes, and "pick_install_dir" and "launcher_install" have 16. A new command outside that
// range would never be found unless the bounds change. The search is linear and stops at the first
// match.
bool Core::invoke_handler(std::string_view name, json::object args, CommandReply reply) {
  // No command name is shorter than 4 or longer than 16 bytes.
  if (name.size() < 4 || name.size() > 16) return false;
  for (const Command& c : kCommands) {
    if (c.name != name) continue;
    if (auto* body = std::get_if<InlineBody>(&c.body)) {
      answer(reply, (*body)(*this, args));
    } else {
      TaskBody task = std::get<TaskBody>(c.body);
      // Nobody keeps the handle: a command task runs to its end.
      spawn(executor_,
            [](Core& core, TaskBody task, json::object args, CommandReply reply) -> Task<void> {
              answer(reply, co_await task(core, std::move(args)));
            }(*this, task, std::move(args), std::move(reply)));
    }
    return true;
  }
  return false;
}

// A missing key and a value of the wrong type give different messages, for example "invalid
// argument `account` of command `login`: missing".
Result<std::string> arg_string(const json::object& args, std::string_view command,
                               std::string_view key) {
  auto* v = args.if_contains(key);
  if (!v) return Error::format("invalid argument `{}` of command `{}`: missing", key, command);
  if (!v->is_string())
    return Error::format("invalid argument `{}` of command `{}`: expected a string", key, command);
  return std::string(v->get_string());
}

// Only a JSON boolean is accepted; a string or a number fails with "expected a boolean".
Result<bool> arg_bool(const json::object& args, std::string_view command, std::string_view key) {
  auto* v = args.if_contains(key);
  if (!v) return Error::format("invalid argument `{}` of command `{}`: missing", key, command);
  if (!v->is_bool())
    return Error::format("invalid argument `{}` of command `{}`: expected a boolean", key, command);
  return v->get_bool();
}

}  // namespace mg::launcher
