// pick_install_dir: the player chooses the install folder in the native folder picker.
#include "core/commands/commands.hpp"
#include "core/file_url.hpp"
#include "core/settings.hpp"
#include "core/settings_store.hpp"
#include "mg/base/utf8.hpp"

namespace mg::launcher {

namespace json = boost::json;

Task<Result<std::optional<std::filesystem::path>>> choose_install_dir(WindowFramework& app,
                                                                      Launcher& launcher) {
  using Chosen = std::optional<std::filesystem::path>;
  // The folder must not change under a running game or an unfinished update job. Each lock is
  // taken alone, and none is held while the picker is open.
  if (launcher.game_pid.lock()->has_value()) co_return Error("busy");
  {
    auto handle = launcher.update_handle.lock();
    if (handle->has_value() && !(*handle)->is_finished()) co_return Error("busy");
  }
  // The picker blocks until the player closes it; it waits on the blocking pool, not on one of
  // the runtime's few workers.
  auto open_picker = [&app] { return app.pick_folder(); };
  std::optional<PickedFolder> picked = co_await run_blocking(std::move(open_picker));
  if (!picked) co_return Chosen();
  std::filesystem::path folder;
  if (picked->is_url) {
    auto local = file_url_to_path(picked->value);
    if (!local) co_return Error("folder");
    folder = std::move(*local);
  } else {
    folder = picked->value;
  }
  // A folder the settings file cannot hold (its name is not UTF-8 text) is not usable: stored,
  // it would make every later save fail.
  if (!is_valid_utf8(folder.native())) co_return Error("folder");
  launcher.settings.lock()->install_dir = folder;
  // A failed save keeps the choice for this run; the file keeps the previous folder.
  auto save = [&launcher] { (void)store_settings(launcher); };
  co_await run_blocking(std::move(save));
  co_return Chosen(std::move(folder));
}

Task<Answer> cmd_pick_install_dir(Core& core, json::object) {
  CO_TRY_INTO(auto chosen, co_await choose_install_dir(core.framework(), core.state()));
  if (!chosen) co_return json::value(nullptr);
  co_return json::value(chosen->string());
}

}  // namespace mg::launcher
