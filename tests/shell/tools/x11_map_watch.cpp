// mg-x11-map-watch NAME MIN_WIDTH: prints "ready" once it listens, then "mapped WxH" when a
// top-level window named NAME and at least MIN_WIDTH wide is first mapped, with the size the X
// server gave it at that moment, then "configured WxH" for each later change of its size.
// The sizes are taken from the event stream, in its order, not asked for afterwards: a window
// resized just after its map is still seen at the size it was mapped with.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

namespace {

bool named(Display* d, Window w, const char* name) {
  char* title = nullptr;
  bool same = XFetchName(d, w, &title) && title && std::strcmp(title, name) == 0;
  if (title) XFree(title);
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: mg-x11-map-watch NAME MIN_WIDTH\n");
    return 2;
  }
  const char* name = argv[1];
  const int min_width = std::atoi(argv[2]);
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "mg-x11-map-watch: cannot open the display\n");
    return 1;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Window root = DefaultRootWindow(d);
  XSelectInput(d, root, SubstructureNotifyMask);
  XSync(d, False);
  std::printf("ready\n");
  // The size of every window the watch has heard of, kept from its creation on. A window is
  // watched itself as well, so that its map and sizes are seen when a window manager has put it
  // into a frame of its own.
  std::map<Window, std::pair<int, int>> sizes;
  Window mapped = 0;
  std::pair<int, int> last{0, 0};
  while (true) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == CreateNotify && e.xcreatewindow.parent == root) {
      sizes[e.xcreatewindow.window] = {e.xcreatewindow.width, e.xcreatewindow.height};
      XSelectInput(d, e.xcreatewindow.window, StructureNotifyMask);
    } else if (e.type == ConfigureNotify) {
      Window w = e.xconfigure.window;
      std::pair<int, int> size{e.xconfigure.width, e.xconfigure.height};
      sizes[w] = size;
      if (w == mapped && size != last) {
        last = size;
        std::printf("configured %dx%d\n", size.first, size.second);
      }
    } else if (e.type == MapNotify && mapped == 0) {
      Window w = e.xmap.window;
      auto it = sizes.find(w);
      if (it != sizes.end() && it->second.first >= min_width && named(d, w, name)) {
        mapped = w;
        last = it->second;
        std::printf("mapped %dx%d\n", last.first, last.second);
      }
    }
  }
}
