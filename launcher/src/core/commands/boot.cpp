// boot: everything the page needs to draw its first screen, read without network or login.
#include "core/commands/commands.hpp"
#include "core/session.hpp"
#include "core/settings.hpp"
#include "mg/base/utf8.hpp"
#include "mg/patchkit/install_state.hpp"
#include "mg/patchkit/patcher.hpp"

namespace mg::launcher {

namespace json = boost::json;

Answer cmd_boot(Core& core) {
  // A copy: the install state is read from the disk, and the runtime's tasks that want the
  // settings meanwhile do not wait for it.
  const Settings settings = *core.state().settings.lock();
  std::filesystem::path dir = resolve_install_dir(core.framework(), settings);
  json::value installed = nullptr;
  // A patcher that fetches nothing: it only reads the install state.
  if (patchkit::patcher_new(patchkit::LocalSource{}, dir, core.config().release_key)) {
    if (auto v = patchkit::installed_version(dir))
      installed = json::object{{"build", v->build}, {"version", v->version}};
  }
  json::object snapshot;
  auto token = session_token(settings);
  snapshot["account"] = token ? json::value(settings.account) : json::value(nullptr);
  snapshot["install_dir"] = utf8_lossy(dir.native());
  snapshot["installed"] = std::move(installed);
  snapshot["lang"] = settings.lang;
  snapshot["performance"] = settings.performance;
  {
    auto pid = core.state().game_pid.lock();
    snapshot["running"] = pid->has_value();
  }
  // The page's default links lead to the site this launcher talks to (MARROWGATE_SITE or the
  // built-in one) until the site's own configuration arrives.
  snapshot["site"] = core.state().api.base_url();
  snapshot["version"] = core.framework().version();
  return json::value(std::move(snapshot));
}

}  // namespace mg::launcher
