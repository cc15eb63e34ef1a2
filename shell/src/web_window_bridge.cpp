// The window's end of the page bridge: each call the relay sends is parsed, judged against the
// page permissions and handed to the framework's command groups or to the program, and answered
// once.
//
// Everything between the two sides is text. A call is read as text inside its signal handler,
// and the engine's value of it is let go there. An answer is a script, evaluated in the relay's
// script world on the main thread, whenever the command is done. No script value or script
// context is made here: a value of a context of our own handed to the engine leaves strings in
// its tables that die with our context, which corrupts the engine's heap.
#include <fmt/format.h>

#include <atomic>

#include "group_commands.hpp"
#include "page_message.hpp"
#include "web_window.hpp"

namespace mg::shell {

namespace json = boost::json;

namespace {

// The answer to one call: given once, however many times and from whichever thread the command
// answers, and sent from the main thread. A window gone by then gets nothing; a document gone
// by then is the relay's to tell by the token.
CommandReply make_reply(MainLoop& loop, std::weak_ptr<WebWindow> window, AnswerAddress to) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  return [&loop, window = std::move(window), to = std::move(to), answered](bool ok,
                                                                           json::value value) {
    if (answered->exchange(true)) return;
    // Written where the command answered: a large answer costs the main thread nothing.
    auto send = [window, script = answer_script(to, ok, value)] {
      if (auto w = window.lock()) w->answer(script);
    };
    if (loop.on_main_thread()) {
      send();
    } else {
      loop.post(std::move(send));
    }
  };
}

}  // namespace

void WebWindow::on_message(WebKitUserContentManager*, WebKitJavascriptResult* message,
                           gpointer self) {
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  // Anything but the relay's text says nowhere to answer.
  if (!jsc_value_is_string(value)) return;
  GCharPtr text(jsc_value_to_string(value));
  static_cast<WebWindow*>(self)->handle_message(text.get());
}

void WebWindow::handle_message(std::string_view text) {
  auto parsed = parse_page_call(text);
  if (!parsed) return;
  CommandReply reply = make_reply(app_.loop, weak_from_this(), std::move(parsed->answer_to));
  if (!parsed->message) {
    reply(false, json::string(parsed->message.error().message()));
    return;
  }
  PageMessage message = std::move(parsed->message).value();

  Caller caller{
      label(), label(),
      PageOrigin{is_local_address(message.sender) ? OriginKind::local : OriginKind::remote,
                 message.sender}};
  Judgement verdict = judge(app_.context.authority, message.command, caller);
  if (auto* refused = std::get_if<Refused>(&verdict)) {
    reply(false, json::string(refused->message));
  } else if (auto* group = std::get_if<GroupCall>(&verdict)) {
    run_group_command(app_, *this, group->key, std::move(message.args), std::move(reply));
  } else {
    auto& call = std::get<LauncherCall>(verdict);
    bool known =
        app_.handlers.command && app_.handlers.command(call.name, std::move(message.args), reply);
    if (!known) reply(false, json::string(fmt::format("Command {} not found", call.name)));
  }
}

}  // namespace mg::shell
