// mg-make-icons OUT_DIR SIZE...: draws the launcher's icon (a gate arch with an ember inside, on
// a dark rounded square) at each size and writes OUT_DIR/<size>x<size>.png.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Starts a new sub-path so the first arc does not join the current point, then runs through the
// top-right, bottom-right, bottom-left and top-left corners; close_path adds the top edge, and the
// caller fills or strokes.
void rounded_square(cairo_t* cr, double x, double y, double side, double radius) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + side - radius, y + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, x + side - radius, y + side - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, x + radius, y + side - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void draw(cairo_t* cr, double s) {
  // Everything is drawn on a 100-unit square.
  cairo_scale(cr, s / 100.0, s / 100.0);

  // The square spans 2 to 98 units, so half of the 3-unit border stroke (1.5) still falls inside
  // the canvas.
  rounded_square(cr, 2, 2, 96, 18);
  cairo_pattern_t* bg = cairo_pattern_create_linear(0, 0, 0, 100);
  cairo_pattern_add_color_stop_rgb(bg, 0, 0.16, 0.11, 0.08);
  cairo_pattern_add_color_stop_rgb(bg, 1, 0.043, 0.035, 0.031);
  cairo_set_source(cr, bg);
  // The path is kept so that the same outline is stroked as the border below.
  cairo_fill_preserve(cr);
  cairo_pattern_destroy(bg);
  cairo_set_source_rgb(cr, 0.55, 0.38, 0.18);
  cairo_set_line_width(cr, 3);
  cairo_stroke(cr);

  // The gate: two pillars under a round arch.
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_move_to(cr, 26, 84);
  cairo_line_to(cr, 26, 48);
  // With y growing downward, π to 2π goes from the left pillar top (26,48) over (50,24) to
  // (74,48).
  cairo_arc(cr, 50, 48, 24, M_PI, 2 * M_PI);
  cairo_line_to(cr, 74, 84);
  cairo_set_source_rgb(cr, 0.85, 0.64, 0.26);
  // Widths are in scaled units, so small icons get thicker lines: at 16 px, 12 units is 1.92 px
  // rather than 1.44.
  cairo_set_line_width(cr, s < 32 ? 12 : 9);
  cairo_stroke(cr);
  cairo_move_to(cr, 16, 86);
  cairo_line_to(cr, 84, 86);
  cairo_set_line_width(cr, s < 32 ? 8 : 6);
  cairo_stroke(cr);

  // The ember in the gateway.
  cairo_pattern_t* ember = cairo_pattern_create_radial(50, 62, 1, 50, 62, 16);
  cairo_pattern_add_color_stop_rgba(ember, 0, 1.0, 0.93, 0.6, 1);
  cairo_pattern_add_color_stop_rgba(ember, 0.45, 1.0, 0.48, 0.1, 1);
  // Alpha 0 at the rim fades the ember into the background.
  cairo_pattern_add_color_stop_rgba(ember, 1, 0.8, 0.2, 0.05, 0);
  cairo_set_source(cr, ember);
  cairo_arc(cr, 50, 62, 16, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_pattern_destroy(ember);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: mg-make-icons OUT_DIR SIZE...\n");
    return 1;
  }
  std::filesystem::create_directories(argv[1]);
  for (int i = 2; i < argc; ++i) {
    int size = std::atoi(argv[i]);
    // atoi gives 0 for text it cannot read, so the run stops there; icons from earlier sizes stay
    // written.
    if (size <= 0) return 1;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    draw(cr, size);
    cairo_destroy(cr);
    // The name uses the argument text as given, so "064" gives "064x064.png".
    std::string path = std::string(argv[1]) + "/" + argv[i] + "x" + argv[i] + ".png";
    if (cairo_surface_write_to_png(surface, path.c_str()) != CAIRO_STATUS_SUCCESS) {
      std::fprintf(stderr, "mg-make-icons: cannot write %s\n", path.c_str());
      return 1;
    }
    cairo_surface_destroy(surface);
  }
  return 0;
}
