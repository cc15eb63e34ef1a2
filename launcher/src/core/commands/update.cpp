// check and update: the installed game against the latest signed release, and the update job that
// installs, updates or repairs it.
#include <fmt/format.h>

#include <system_error>

#include "core/commands/commands.hpp"
#include "core/error_code.hpp"
#include "core/log.hpp"
#include "core/progress_reporter.hpp"
#include "core/session.hpp"
#include "mg/patchkit/install.hpp"
#include "mg/patchkit/install_lock.hpp"
#include "mg/patchkit/install_state.hpp"
#include "mg/patchkit/manifest.hpp"
#include "mg/patchkit/patcher.hpp"

namespace mg::launcher {

namespace json = boost::json;

namespace {

Result<patchkit::Patcher> patcher_for(Core& core, const Session& session) {
  auto patcher =
      patchkit::make_patcher(core.executor(), core.state().api.base_url(), session.install_dir,
                             session.token, core.config().release_key, core.config().patch_fetch);
  // The patch client's own text, without causes.
  if (!patcher) return Error(patcher.error().message());
  return patcher;
}

void emit_done(WindowFramework& app, const Status& result, const std::string& version) {
  json::object done;
  if (result) {
    done["ok"] = true;
    done["version"] = version;
  } else {
    done["error"] = error_code(result.error());
    done["ok"] = false;
  }
  app.emit("update-done", done);
}

Task<void> update_task(WindowFramework& app, patchkit::Patcher patcher, bool repair,
                       std::optional<TaskHandle> cancelled) {
  // A cancelled job may still be installing, which it does without a wait; this one must not
  // start on the same folder until it has really ended.
  // The wait holds no thread, and ends when the runtime stops.
  if (cancelled) {
    co_await cancelled->until_finished();
    cancelled.reset();
  }
  auto reporter = std::make_shared<ProgressReporter>(app);
  auto progress = std::make_shared<const std::function<void(patchkit::Progress)>>(
      [reporter](patchkit::Progress p) { reporter->report_progress(p); });

  std::string version;
  Status result;
  auto release = co_await patchkit::latest_release(patcher);
  if (release) {
    version = release->version;
    result = co_await patchkit::apply_release(patcher, *release, progress, repair);
  } else {
    result = std::move(release).error();
  }
  if (!result) log_line(app, fmt::format("update failed: {}", result.error().full()));
  emit_done(app, result, version);
}

}  // namespace

Task<Answer> cmd_check(Core& core, json::object) {
  auto session = require_session(core.framework(), core.state());
  if (!session) co_return std::move(session).error();
  auto patcher = patcher_for(core, *session);
  if (!patcher) co_return std::move(patcher).error();

  auto release = co_await patchkit::latest_release(*patcher);
  if (!release) co_return Error(error_code(release.error()));

  auto installed = patchkit::installed_version(patcher->install_dir);
  bool current = patchkit::is_current(patcher->install_dir, *release);
  std::uint64_t size = 0;
  if (!installed) {
    auto manifest = co_await patchkit::fetch_manifest(*patcher, *release);
    if (manifest) size = patchkit::unique_bytes(*manifest);
  }

  json::object report;
  report["build"] = release->build;
  report["current"] = current;
  if (installed) {
    report["installed"] =
        json::object{{"build", installed->build}, {"version", installed->version}};
  } else {
    report["installed"] = nullptr;
  }
  report["latest"] = release->version;
  report["size"] = size;
  co_return json::value(std::move(report));
}

namespace {

// The body of update: it never waits, so no lock is held across a suspension.
Answer start_update(Core& core, const json::object& args) {
  bool repair = TRY(arg_bool(args, "update", "repair"));
  Launcher& state = core.state();
  if (state.game_pid.lock()->has_value()) return Error("running");

  auto handle = state.update_handle.lock();
  if (*handle && !(*handle)->is_finished()) return Error("busy");
  auto session = TRY(require_session(core.framework(), state));
  std::error_code ec;
  std::filesystem::create_directories(session.install_dir, ec);
  if (ec || !std::filesystem::is_directory(session.install_dir, ec)) return Error("folder");
  // Another process installing into the folder refuses this update as a job of our own would. A
  // cancelled job of ours may still hold the folder: the new job waits for it to end instead.
  bool ours_ending = state.cancelled_update && !state.cancelled_update->is_finished();
  if (!ours_ending && patchkit::InstallLock::held_elsewhere(session.install_dir))
    return Error("busy");
  auto patcher = TRY(patcher_for(core, session));

  std::optional<TaskHandle> cancelled = std::move(state.cancelled_update);
  state.cancelled_update.reset();
  *handle = spawn(core.executor(),
                  update_task(core.framework(), std::move(patcher), repair, std::move(cancelled)));
  return json::value(nullptr);
}

}  // namespace

Task<Answer> cmd_update(Core& core, json::object args) {
  co_return start_update(core, args);
}

}  // namespace mg::launcher
