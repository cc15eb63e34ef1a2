// The external opener: the desktop's default handler for a URI; a path goes as its file URI.
#include <fmt/format.h>

#include "app_impl.hpp"

namespace mg::shell {

Status open_with_default_handler(const std::string& target) {
  std::string uri;
  if (char* scheme = g_uri_parse_scheme(target.c_str())) {
    g_free(scheme);
    uri = target;
  } else {
    GFile* file = g_file_new_for_path(target.c_str());
    char* u = g_file_get_uri(file);
    uri = u ? u : "";
    g_free(u);
    g_object_unref(file);
  }
  GError* error = nullptr;
  GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gdk_display_get_default());
  gboolean ok =
      g_app_info_launch_default_for_uri(uri.c_str(), G_APP_LAUNCH_CONTEXT(launch), &error);
  g_object_unref(launch);
  if (!ok) {
    std::string message = error ? error->message : fmt::format("cannot open {}", uri);
    g_clear_error(&error);
    return Error(message);
  }
  return {};
}

}  // namespace mg::shell
