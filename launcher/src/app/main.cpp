// The process entry: assembles the application on the window framework, builds its context on
// a start-up thread, and runs the event loop until the application ends.
#include <fmt/format.h>
#include <pthread.h>

#include <charconv>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "app/context.hpp"
#include "app/generated.hpp"
#include "app/shell_framework.hpp"
#include "core/core.hpp"
#include "mg/base/file.hpp"

namespace mg::launcher {

// Fatal start-up failures end the process with this status, as an uncaught failure would.
constexpr int kFatalStatus = 101;

namespace {

struct ContextJob {
  shell::EmbeddedAssetTable table;
  std::optional<Result<shell::AppContext>> result;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->result.emplace(build_context(job->table));
  return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
std::optional<Result<shell::AppContext>> build_context_on_startup_thread(
    shell::EmbeddedAssetTable table) {
  ContextJob job{table, std::nullopt};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::nullopt;
  pthread_t thread;
  bool started = pthread_attr_setstacksize(&attr, 8u << 20) == 0 &&
                 pthread_create(&thread, &attr, &build_context_thread, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return std::nullopt;
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

shell::TraySpec tray_spec(Core& core, std::optional<shell::Image> icon) {
  shell::TraySpec tray;
  tray.tooltip = kProductName;
  tray.items = {{"open", kProductName}, {"quit", "Sair / Quit"}};
  tray.icon = std::move(icon);
  tray.on_item = [&core](std::string_view id) { core.handle_tray_menu(id); };
  return tray;
}

#ifdef MG_BRIDGE_PORTS_FROM_ENV
// Test builds only (the launcher itself always binds the fixed range): tests run side by side,
// each launcher and the demo game it starts on a range of ports of their own, named by its first
// port in MG_BRIDGE_FIRST_PORT. False when the variable holds no usable port.
bool take_bridge_ports_from_env(CoreConfig& config) {
  const char* value = std::getenv("MG_BRIDGE_FIRST_PORT");
  if (value == nullptr) return true;
  std::string_view text = value;
  unsigned first = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), first);
  const std::size_t count = config.bridge_ports.size();
  if (error != std::errc{} || end != text.data() + text.size() || first == 0 ||
      first + count - 1 > 65535)
    return false;
  for (std::size_t i = 0; i < count; ++i)
    config.bridge_ports[i] = static_cast<std::uint16_t>(first + i);
  return true;
}
#endif

}  // namespace

int launcher_main(int argc, char** argv) {
  CoreConfig config;
#ifdef MG_BRIDGE_PORTS_FROM_ENV
  if (!take_bridge_ports_from_env(config)) {
    fmt::print(stderr, "MG_BRIDGE_FIRST_PORT is not a port that leaves room for {} ports\n",
               config.bridge_ports.size());
    return kFatalStatus;
  }
#endif
  Runtime runtime;
  ShellFramework app;
  Core core(app, runtime.executor(), std::move(config));
  shell::Application* application = nullptr;

  shell::Handlers handlers;
  // The single-instance guard's callback.
  handlers.second_instance = [&core](const std::vector<std::string>& args, const std::string& cwd) {
    core.on_second_instance(args, cwd);
  };
  // The native dialogs and the external opener are the framework's own; the core reaches them
  // through WindowFramework. The setup step:
  handlers.setup = [&]() -> Status {
    TRY(core.setup_core());
    core.size_main_window();
    TRY(application->build_tray(tray_spec(core, application->context().default_window_icon)));
    core.start_background_tasks();
    return {};
  };
  handlers.close_requested = [&core](std::string_view) { return core.handle_close_request(); };
  handlers.command = [&core](std::string_view name, boost::json::object args,
                             shell::CommandReply reply) {
    return core.invoke_handler(name, std::move(args), std::move(reply));
  };

  auto context = build_context_on_startup_thread(embedded_asset_table());
  if (!context) {
    fmt::print(stderr, "unable to create thread with 8MiB stack\n");
    return kFatalStatus;
  }
  if (!*context) {
    fmt::print(stderr, "the generated context failed during its creation: {}\n",
               context->error().full());
    return kFatalStatus;
  }

  auto built = shell::Application::build(std::move(**context), std::move(handlers));
  if (!built) {
    fmt::print(stderr, "the launcher could not start: {}\n", built.error().full());
    return kFatalStatus;
  }
  application = built->get();
  app.attach(application);
  int code = application->run(argc, argv);
  // The loop has ended: window requests from the background tasks now fail at once, so the
  // runtime can stop before the framework goes away. A game's watcher thread is not the
  // runtime's: its link is closed before the framework goes.
  core.close_watch_link();
  runtime.stop();
  app.attach(nullptr);
  return code;
}

}  // namespace mg::launcher

int main(int argc, char** argv) {
  mg::raise_open_file_limit();
  // What fails by throwing before the event loop runs (the runtime's threads cannot be started,
  // say) is fatal to start-up as well.
  try {
    return mg::launcher::launcher_main(argc, argv);
  } catch (const std::exception& e) {
    fmt::print(stderr, "the launcher could not start: {}\n", e.what());
    return mg::launcher::kFatalStatus;
  }
}
