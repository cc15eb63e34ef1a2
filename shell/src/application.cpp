#include "mg/shell/application.hpp"

#include <fmt/format.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <utility>

#include "app_state.hpp"
#include "dialogs.hpp"
#include "opener.hpp"
#include "pixbuf.hpp"
#include "tray.hpp"
#include "web_window.hpp"

namespace mg::shell {

namespace json = boost::json;

namespace {

AppState* state_of(gpointer data) {
  return static_cast<AppState*>(data);
}

// Answers the window's own address from the compiled-in page files.
void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
  AppState* app = state_of(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_local_address(uri)) {
    GErrorPtr e(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such address: %s",
                            std::string(uri).c_str()));
    webkit_uri_scheme_request_finish_error(request, e.get());
    return;
  }
  std::string_view rest = uri.substr(uri.find("://") + 3);
  auto at = rest.find_first_of("/?#");
  std::string_view path = at == std::string_view::npos ? std::string_view() : rest.substr(at);
  const auto& policy = app->context.configuration.page_policy;
  AssetAnswer answer =
      serve_request(app->context.asset_table, path,
                    policy ? std::optional<std::string_view>(*policy) : std::nullopt);

  GBytesPtr bytes(g_bytes_new(answer.body.data(), answer.body.size()));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
  if (answer.content_security_policy) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                answer.content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void on_startup(GApplication*, gpointer data) {
  state_of(data)->started = true;
}

void start_windows(AppState* app) {
  app->web_context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app->web_context);
  std::string scheme(kPageScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(app->web_context, scheme.c_str(), &serve_page_file, app,
                                         nullptr);

  for (const WindowSettings& ws : app->context.configuration.window_list) {
    if (ws.create) app->windows.push_back(std::make_shared<WebWindow>(*app, ws));
  }
  if (app->handlers.setup) {
    if (Status s = app->handlers.setup(); !s) {
      fmt::print(stderr, "error while setting up the application: {}\n", s.error().full());
      app->quit(101);
      return;
    }
  }
  for (auto& w : app->windows)
    w->load();
}

int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  AppState* app = state_of(data);
  if (!g_application_command_line_get_is_remote(line)) {
    start_windows(app);
    return 0;
  }
  int argc = 0;
  GHandle<gchar*, &g_strfreev> argv(g_application_command_line_get_arguments(line, &argc));
  std::vector<std::string> args(argv.get(), argv.get() + argc);
  const gchar* cwd = g_application_command_line_get_cwd(line);
  if (app->handlers.second_instance) app->handlers.second_instance(args, cwd ? cwd : "");
  return 0;
}

template <typename F>
Status on_window(AppState& app, std::string_view label, F f) {
  auto done = app.loop.call([&]() -> Status {
    WebWindow* w = app.window(label);
    if (!w) return Error::format("window {} not found", label);
    f(*w);
    return {};
  });
  if (!done) return Error("the application has ended");
  return std::move(*done);
}

}  // namespace

WebWindow* AppState::window(std::string_view label) {
  for (auto& w : windows) {
    if (w->alive() && w->label() == label) return w.get();
  }
  return nullptr;
}

void AppState::deliver(std::string_view event, const std::string& payload_json,
                       std::optional<std::string_view> only_label) {
  for (auto& w : windows) {
    if (!w->alive()) continue;
    if (only_label && w->label() != *only_label) continue;
    w->deliver(event, payload_json);
  }
}

void AppState::quit(int code) {
  exit_code = code;
  g_application_quit(G_APPLICATION(gtk_app.get()));
}

Application::Application(std::unique_ptr<AppState> state) : state_(std::move(state)) {}

Application::~Application() {
  state_->loop.close();
  state_->tray.reset();
  state_->windows.clear();
}

namespace {

// Whether a GPU render node is there for this process to use. Without one, GL is Mesa's software
// renderer, and WebKit's accelerated compositing over it costs far more CPU for the page's
// never-ending animation than plain painting, which draws the same picture.
bool has_gpu_render_node() {
  GHandle<GDir, &g_dir_close> dir(g_dir_open("/dev/dri", 0, nullptr));
  if (!dir) return false;
  while (const char* name = g_dir_read_name(dir.get())) {
    const std::string path = std::string("/dev/dri/") + name;
    if (g_str_has_prefix(name, "renderD") && ::access(path.c_str(), R_OK | W_OK) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<Application>> Application::build(AppContext context, Handlers handlers) {
  // Before WebKit reads its environment (the web processes inherit it). A value already set
  // wins. The settings' "never accelerate" policy is not used: it leaves the window black.
  if (!has_gpu_render_node()) g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);

  const std::string identifier = context.configuration.identifier;
  // The window class and the desktop entry's StartupWMClass are the identifier.
  g_set_prgname(identifier.c_str());
  gdk_set_program_class(identifier.c_str());
  // What GTK shows where the program names itself to the player (a dialog without a title of
  // its own, its error boxes); it would show the identifier otherwise.
  g_set_application_name(context.configuration.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    // Which one, so that a failure on a desktop with several (or a test's own) can be told apart.
    const char* name = gdk_get_display_arg_name();
    if (!name) name = g_getenv("WAYLAND_DISPLAY");
    if (!name) name = g_getenv("DISPLAY");
    return name ? Error::format("cannot open the display {}", name)
                : Error("cannot open the display");
  }
  if (!g_application_id_is_valid(identifier.c_str())) {
    return Error::format("invalid application identifier {}", identifier);
  }

  auto state = std::make_unique<AppState>();
  state->context = std::move(context);
  state->handlers = std::move(handlers);
  if (state->context.default_window_icon) {
    GObjectPtr<GdkPixbuf> icon = pixbuf_from_image(*state->context.default_window_icon);
    GList* icons = g_list_append(nullptr, icon.get());
    gtk_window_set_default_icon_list(icons);
    g_list_free(icons);
  }
  state->gtk_app.reset(gtk_application_new(identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
  g_signal_connect(state->gtk_app.get(), "startup", G_CALLBACK(&on_startup), state.get());
  g_signal_connect(state->gtk_app.get(), "command-line", G_CALLBACK(&on_command_line), state.get());
  // Taking the name on the session bus is the single-instance guard: a second start finds the
  // first one here and only hands over its command line in run().
  GErrorPtr error;
  if (!g_application_register(G_APPLICATION(state->gtk_app.get()), nullptr, error.out())) {
    std::string message = error ? error.get()->message : "unknown error";
    return Error::format("cannot register {} on the session bus: {}", identifier, message);
  }
  return std::unique_ptr<Application>(new Application(std::move(state)));
}

int Application::run(int argc, char** argv) {
  int status = g_application_run(G_APPLICATION(state_->gtk_app.get()), argc, argv);
  // Threads that wait for the loop from now on are told it has ended.
  state_->loop.close();
  for (auto& release : state_->at_loop_end)
    release();
  state_->at_loop_end.clear();
  return state_->started ? state_->exit_code : status;
}

const AppContext& Application::context() const {
  return state_->context;
}

std::filesystem::path Application::local_data_dir() const {
  return std::filesystem::path(g_get_user_data_dir()) / state_->context.configuration.identifier;
}

bool Application::on_main_thread() const {
  return state_->loop.on_main_thread();
}

bool Application::post(std::function<void()> fn) {
  return state_->loop.post(std::move(fn));
}

void Application::exit(int code) {
  if (on_main_thread()) {
    state_->quit(code);
    return;
  }
  if (!state_->loop.post([state = state_.get(), code] { state->quit(code); })) std::_Exit(code);
}

void Application::emit(std::string_view event, const json::value& payload) {
  state_->loop.post([state = state_.get(), event = std::string(event),
                     text = json::serialize(payload)] { state->deliver(event, text); });
}

bool Application::has_window(std::string_view label) {
  return state_->loop.call([&] { return state_->window(label) != nullptr; }).value_or(false);
}

Status Application::window_show(std::string_view label) {
  return on_window(*state_, label, [](WebWindow& w) { w.show(); });
}
Status Application::window_hide(std::string_view label) {
  return on_window(*state_, label, [](WebWindow& w) { w.hide(); });
}
Status Application::window_minimize(std::string_view label) {
  return on_window(*state_, label, [](WebWindow& w) { w.minimize(); });
}
Status Application::window_unminimize(std::string_view label) {
  return on_window(*state_, label, [](WebWindow& w) { w.unminimize(); });
}
Status Application::window_set_focus(std::string_view label) {
  return on_window(*state_, label, [](WebWindow& w) { w.set_focus(); });
}
Status Application::window_set_size(std::string_view label, double width, double height) {
  return on_window(*state_, label, [&](WebWindow& w) { w.set_size(width, height); });
}
Status Application::window_center(std::string_view label) {
  return on_window(*state_, label, [](WebWindow& w) { w.center(); });
}

Result<bool> Application::window_is_visible(std::string_view label) {
  bool visible = false;
  TRY(on_window(*state_, label, [&](WebWindow& w) { visible = w.visible(); }));
  return visible;
}

Result<std::optional<Monitor>> Application::window_monitor(std::string_view label) {
  std::optional<Monitor> info;
  TRY(on_window(*state_, label, [&](WebWindow& w) {
    GdkMonitor* m = w.monitor();
    if (!m) return;
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    double s = gdk_monitor_get_scale_factor(m);
    info = Monitor{g.width * s, g.height * s, s};
  }));
  return info;
}

Status Application::build_tray(TraySpec spec) {
  auto tray = TRY(Tray::create(state_->context.configuration.identifier, std::move(spec)));
  state_->tray = std::move(tray);
  return {};
}

Status Application::open_external(const std::string& target) {
  auto done = state_->loop.call([&] { return open_with_default_handler(target); });
  if (!done) return Error("the application has ended");
  return std::move(*done);
}

namespace {

// Gives the picker's answer once: the folder or nothing from the picker, or nothing when it is
// let go unanswered (its work was dropped because the loop ended).
class FolderAnswer {
 public:
  explicit FolderAnswer(std::function<void(std::optional<PickedFolder>)> done)
      : done_(std::move(done)) {}
  FolderAnswer(const FolderAnswer&) = delete;
  FolderAnswer& operator=(const FolderAnswer&) = delete;
  ~FolderAnswer() { give(std::nullopt); }

  void give(std::optional<PickedFolder> folder) {
    if (auto done = std::exchange(done_, nullptr)) done(std::move(folder));
  }

 private:
  std::function<void(std::optional<PickedFolder>)> done_;
};

}  // namespace

void Application::pick_folder(std::function<void(std::optional<PickedFolder>)> done) {
  auto answer = std::make_shared<FolderAnswer>(std::move(done));
  auto open = [state = state_.get(), answer] {
    WebWindow* parent = state->window("main");
    GtkWindow* p = parent && parent->visible() ? parent->gtk_window() : nullptr;
    // A picker still open when the loop ends will not answer: its caller gets nothing then.
    state->at_loop_end.push_back([answer] { answer->give(std::nullopt); });
    // The answer touches no window: whoever passes it on to a page finds out then whether the
    // page's window is still there.
    show_folder_picker(
        p, [answer](std::optional<PickedFolder> folder) { answer->give(std::move(folder)); });
  };
  if (on_main_thread()) {
    open();
  } else {
    state_->loop.post(std::move(open));
  }
}

}  // namespace mg::shell
