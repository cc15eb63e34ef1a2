#include "core/settings_store.hpp"

#include "core/log.hpp"
#include "core/settings.hpp"
#include "mg/base/async.hpp"

namespace mg::launcher {

Status store_settings(Launcher& launcher) {
  std::lock_guard file(launcher.settings_file.mutex);
  // Copied under the file's lock: saves write copies in the order they were taken.
  Settings settings = *launcher.settings.lock();
  Status saved = save_settings(settings, launcher.settings_path);
  std::string& logged = launcher.settings_file.logged_failure;
  if (saved) {
    logged.clear();
    return saved;
  }
  std::string why = saved.error().full();
  if (why != logged) {
    // The failure names the file itself, except when the file is not a regular one.
    log_line_in(launcher.settings_path.parent_path(),
                why.starts_with("cannot save ")
                    ? why
                    : fmt::format("cannot save {}: {}", launcher.settings_path.string(), why));
    logged = why;
  }
  return saved;
}

void store_settings_soon(std::shared_ptr<Launcher> launcher) {
  asio::post(blocking_pool(),
             [launcher = std::move(launcher)] { (void)store_settings(*launcher); });
}

}  // namespace mg::launcher
