// Draws the tray icons the application ships: make_tray_icons <dir> writes icon.png,
// icon_blue.png, icon_green.png and icon_red.png (64 x 64), one per tray state colour.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

struct Colour {
  const char* file;
  double r, g, b;
};

// default (stopped), blue, green, red, as the tray shows the running states.
constexpr Colour kColours[] = {
    {"icon.png", 0.36, 0.38, 0.42},
    {"icon_blue.png", 0.18, 0.50, 0.93},
    {"icon_green.png", 0.15, 0.68, 0.38},
    {"icon_red.png", 0.92, 0.34, 0.34},
};

bool Draw(const Colour& c, const std::string& path) {
  constexpr int kSize = 64;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
  cairo_t* cr = cairo_create(surface);
  // A rounded square in the state's colour with a white "Z" across it.
  const double r = 14, s = kSize;
  cairo_new_sub_path(cr);
  cairo_arc(cr, s - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, s - r, s - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, s - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, 7);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_move_to(cr, 18, 18);
  cairo_line_to(cr, 46, 18);
  cairo_line_to(cr, 18, 46);
  cairo_line_to(cr, 46, 46);
  cairo_stroke(cr);
  const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(argv[1], ec);
  for (const Colour& c : kColours) {
    const std::string path = std::string(argv[1]) + "/" + c.file;
    if (!Draw(c, path)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
