// Images of the application context as the toolkit's pixel buffers.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "g_handle.hpp"
#include "mg/shell/app_context.hpp"

namespace mg::shell {

GObjectPtr<GdkPixbuf> pixbuf_from_image(const Image& image);

}  // namespace mg::shell
