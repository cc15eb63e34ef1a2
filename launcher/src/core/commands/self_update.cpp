// launcher_update and launcher_install: the launcher's own update from its feed.
#include "core/commands/commands.hpp"
#include "core/self_update/self_updater.hpp"

namespace mg::launcher {

namespace json = boost::json;

namespace {

// After a successful install the command never answers: the process is ending.
Task<void> wait_for_exit() {
  asio::steady_timer never(co_await asio::this_coro::executor);
  for (;;) {
    never.expires_at(asio::steady_timer::time_point::max());
    (void)co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

Task<Answer> cmd_launcher_update(Core& core, json::object) {
  auto updater =
      SelfUpdater::build(core.executor(), core.config().self_update, core.framework().version());
  if (!updater) co_return json::value(nullptr);
  auto offer = co_await updater->check();
  if (!offer || !*offer) co_return json::value(nullptr);
  co_return json::value((*offer)->version);
}

namespace {

// Installs a newer launcher: true once it is in place and set to start, false when none is
// offered. The updater and its HTTP clients are gone once this returns.
Task<Result<bool>> install_newer(Core& core) {
  auto updater =
      SelfUpdater::build(core.executor(), core.config().self_update, core.framework().version());
  if (!updater) co_return Error(updater.error().full());
  // The offer is fetched again: an earlier launcher_update may be stale.
  auto offer = co_await updater->check();
  if (!offer) co_return Error("offline");
  if (!*offer) co_return false;
  auto installed = co_await updater->download_and_install(std::move(**offer));
  if (!installed) co_return Error(installed.error().full());
  auto restarted = updater->restart();
  if (!restarted) co_return Error(restarted.error().full());
  co_return true;
}

}  // namespace

Task<Answer> cmd_launcher_install(Core& core, json::object) {
  CO_TRY_INTO(bool installed, co_await install_newer(core));
  if (!installed) co_return json::value(nullptr);
  core.framework().exit(0);
  co_await wait_for_exit();
  co_return json::value(nullptr);  // not reached
}

}  // namespace mg::launcher
