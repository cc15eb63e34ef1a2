// The window's end of the page bridge: each call the relay sends is parsed, judged against the
// page permissions and handed to the framework's command groups or to the program, and answered
// once.
#include <fmt/format.h>

#include "group_commands.hpp"
#include "page_message.hpp"
#include "web_window.hpp"

namespace mg::shell {

namespace json = boost::json;

namespace {

// The page's answer channel: one reply per message, given on the main thread, however many
// times and from whichever thread the command answers. `context` is the window's own.
struct ReplyState {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  MainLoop* loop;
  bool answered = false;

  ReplyState(WebKitScriptMessageReply* r, JSCContext* c, MainLoop* l)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))), loop(l) {}
  ~ReplyState() {
    auto release = [reply = reply, context = context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (loop->on_main_thread()) {
      release();
    } else {
      loop->post(release);
    }
  }
};

CommandReply make_reply(WebKitScriptMessageReply* reply, JSCContext* context, MainLoop& loop) {
  auto state = std::make_shared<ReplyState>(reply, context, &loop);
  return [state](bool ok, json::value value) {
    std::string text = json::serialize(json::object{{"ok", ok}, {"value", std::move(value)}});
    auto send = [state, text = std::move(text)] {
      if (state->answered) return;
      state->answered = true;
      JSCValue* answer = jsc_value_new_string(state->context, text.c_str());
      webkit_script_message_reply_return_value(state->reply, answer);
      g_object_unref(answer);
    };
    if (state->loop->on_main_thread()) {
      send();
    } else {
      state->loop->post(std::move(send));
    }
  };
}

}  // namespace

gboolean WebWindow::on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<WebWindow*>(self)->handle_message(value, reply);
  return TRUE;
}

void WebWindow::handle_message(JSCValue* value, WebKitScriptMessageReply* raw_reply) {
  // The answer may come long after the message (a slow site, a folder picker left open). The
  // message's own context is the engine's, which drops it once it has been idle for a while
  // whatever is still to come, so answers are built in a context the window keeps.
  CommandReply reply = make_reply(raw_reply, replies_.get(), app_.loop);
  if (!jsc_value_is_string(value)) {
    reply(false, json::string(kMalformedMessage));
    return;
  }
  GCharPtr text(jsc_value_to_string(value));
  auto parsed = parse_page_message(text.get());
  if (!parsed) {
    reply(false, json::string(parsed.error().message()));
    return;
  }
  PageMessage message = std::move(parsed).value();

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
