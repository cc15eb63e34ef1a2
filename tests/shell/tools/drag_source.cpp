// Another program's window that a link can be dragged out of, as from a browser's address bar, for
// the whole-program tests.
//
//   drag_source URL X Y   shows a 240x100 window titled "drag source" at X,Y; a press and a move
//                         out of it drags URL (as a URI list, a Netscape URL and plain text).
//                         Prints "ready" once the window is on the screen, "dropped" when a drag
//                         ends with a drop that the target accepted.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string g_url;

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint, gpointer) {
  if (info == 0) {
    const char* uris[] = {g_url.c_str(), nullptr};
    gtk_selection_data_set_uris(data, const_cast<char**>(uris));
  } else {
    gtk_selection_data_set_text(data, g_url.c_str(), -1);
  }
}

void on_drag_end(GtkWidget*, GdkDragContext* context, gpointer) {
  if (gdk_drag_drop_succeeded(context)) std::puts("dropped");
  std::fflush(stdout);
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
  std::puts("ready");
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 4) {
    std::fputs("usage: drag_source URL X Y\n", stderr);
    return 2;
  }
  g_url = argv[1];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 240, 100);
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[2]), std::atoi(argv[3]));
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new(argv[1]));
  gtk_container_add(GTK_CONTAINER(window), box);

  GtkTargetEntry targets[] = {
      {const_cast<char*>("text/uri-list"), 0, 0},
      {const_cast<char*>("_NETSCAPE_URL"), 0, 1},
      {const_cast<char*>("text/plain"), 0, 2},
  };
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 3,
                      GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_LINK));
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_data_get), nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_drag_end), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
