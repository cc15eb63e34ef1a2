// pick_install_dir: the player chooses the install folder in the native folder picker.
#include "core/commands/commands.hpp"
#include "core/file_url.hpp"
#include "core/settings.hpp"
#include "core/settings_store.hpp"
#include "mg/base/utf8.hpp"

namespace mg::launcher {

namespace json = boost::json;

namespace {

// Shows the folder picker and resumes on the task's executor once it has closed. No thread
// waits for the player meanwhile.
Task<std::optional<PickedFolder>> picked_folder(WindowFramework& app) {
  // The answer lands in this frame, which stays suspended until the answer has posted back.
  std::optional<PickedFolder> picked;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&app, &picked](auto handler) {
        // The framework takes a copyable callback; the handler only moves.
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        app.pick_folder([&picked, resume](std::optional<PickedFolder> folder) {
          picked = std::move(folder);
          auto ex = asio::get_associated_executor(*resume);
          asio::post(ex, std::move(*resume));
        });
      },
      asio::use_awaitable);
  co_return picked;
}

}  // namespace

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
  std::optional<PickedFolder> picked = co_await picked_folder(app);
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
