// The external opener: the desktop's default handler for a URI; a path goes as its file URI.
#include "opener.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "g_handle.hpp"

namespace mg::shell {

Status open_with_default_handler(const std::string& target) {
  std::string uri;
  if (GCharPtr(g_uri_parse_scheme(target.c_str()))) {
    uri = target;
  } else {
    GObjectPtr<GFile> file(g_file_new_for_path(target.c_str()));
    GCharPtr u(g_file_get_uri(file.get()));
    uri = u ? u.get() : "";
  }
  GErrorPtr error;
  GObjectPtr<GdkAppLaunchContext> launch(
      gdk_display_get_app_launch_context(gdk_display_get_default()));
  gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), G_APP_LAUNCH_CONTEXT(launch.get()),
                                                  error.out());
  if (!ok) {
    return Error(error ? std::string(error.get()->message) : fmt::format("cannot open {}", uri));
  }
  return {};
}

}  // namespace mg::shell
