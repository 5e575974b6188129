// What the gallery's tests share: pictures of widgets read back pixel by pixel, the colours
// and regions they are checked against, and the fixture that opens the gallery in a window
// and drives it through the X server. The pictures are kept under the build directory's
// shots/ for a developer to look at.
#pragma once

#include "app/widgets/gallery/gallery.h"

#include <gtest/gtest.h>
#include <gtkmm/init.h>
#include <gtkmm/widgetpaintable.h>
#include <gtkmm/window.h>
#include <pango/pangocairo.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <set>

#ifdef ZELK_HAVE_XTEST
#include "app/widgets/testing/x_pointer_testing.h"
#endif

#include "app/widgets/context/context.h"
#include "app/widgets/context/scope.h"
#include "app/widgets/reorder/reorderable_list.h"
#include "app/widgets/sheet/sheets.h"
#include "app/widgets/testing/display_test_setup.h"
#include "app/widgets/testing/shot_testing.h"
#include "app/widgets/testing/xlib.h"

namespace zelk::app::widgets {

using testing::Pump;
using testing::WaitUntil;

struct Pixel {
  int r, g, b;
};

// A picture of a widget as drawn now.
class Shot {
 public:
  // Kept under shots/ as name.png unless the name is empty.
  Shot(Gtk::Widget& widget, const std::string& name) : width_(widget.get_width()), height_(widget.get_height()) {
    auto paintable = Gtk::WidgetPaintable::create(widget);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(GDK_PAINTABLE(paintable->gobj()), snapshot, width_, height_);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(widget.gobj()));
    graphene_rect_t viewport = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width_), static_cast<float>(height_));
    texture_ = gsk_renderer_render_texture(renderer, node, &viewport);
    gsk_render_node_unref(node);
    bytes_.resize(static_cast<size_t>(width_) * height_ * 4);
    gdk_texture_download(texture_, bytes_.data(), static_cast<size_t>(width_) * 4);
    if (name.empty()) return;
    ::mkdir(::zelk::app::testing::ShotDir().c_str(), 0755);
    gdk_texture_save_to_png(texture_, (::zelk::app::testing::ShotDir() + "/" + name + ".png").c_str());
  }
  ~Shot() { g_object_unref(texture_); }
  // Cairo's layout: B, G, R, A in memory.
  Pixel at(int x, int y) const {
    x = std::clamp(x, 0, width_ - 1);
    y = std::clamp(y, 0, height_ - 1);
    const uint8_t* p = &bytes_[(static_cast<size_t>(y) * width_ + x) * 4];
    return {p[2], p[1], p[0]};
  }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  int width_, height_;
  GdkTexture* texture_ = nullptr;
  std::vector<uint8_t> bytes_;
};

inline Pixel Over(const Color& top, const Color& bottom) {
  auto mix = [&](double t, double b) { return static_cast<int>(std::lround((t * top.a + b * (1 - top.a)) * 255)); };
  return {mix(top.r, bottom.r), mix(top.g, bottom.g), mix(top.b, bottom.b)};
}
inline Pixel Of(const Color& c) { return Over(c.withAlpha(1), c); }

inline bool Near(Pixel a, Pixel b, int tolerance = 10) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}
inline std::string Text(Pixel p) {
  return "rgb(" + std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b) + ")";
}
#define EXPECT_PIXEL(actual, expected, what) \
  EXPECT_TRUE(Near(actual, expected)) << what << ": " << Text(actual) << " vs " << Text(expected)

inline graphene_rect_t Bounds(Gtk::Widget& w, Gtk::Widget& in) {
  graphene_rect_t r;
  EXPECT_TRUE(gtk_widget_compute_bounds(w.gobj(), in.gobj(), &r));
  return r;
}

inline double Luma(Pixel p) { return 0.2126 * p.r + 0.7152 * p.g + 0.0722 * p.b; }

// The spread of brightness over a region: high where there is sharp text.
inline double Contrast(const Shot& s, const graphene_rect_t& r) {
  double lo = 255, hi = 0;
  for (int y = static_cast<int>(r.origin.y); y < r.origin.y + r.size.height; ++y)
    for (int x = static_cast<int>(r.origin.x); x < r.origin.x + r.size.width; ++x) {
      double l = Luma(s.at(x, y));
      lo = std::min(lo, l);
      hi = std::max(hi, l);
    }
  return hi - lo;
}

// The first shown widget under `root` that carries the accessible name.
inline Gtk::Widget* FindNamed(Gtk::Widget& root, const std::string& name) {
  if (root.get_visible() && AccessibleNameOf(root) == name) return &root;
  for (Gtk::Widget* c = root.get_first_child(); c; c = c->get_next_sibling())
    if (Gtk::Widget* found = FindNamed(*c, name)) return found;
  return nullptr;
}

// The first text field under `root`.
inline TextField* FindField(Gtk::Widget& root) {
  if (auto* field = dynamic_cast<TextField*>(&root)) return field;
  for (Gtk::Widget* c = root.get_first_child(); c; c = c->get_next_sibling())
    if (TextField* found = FindField(*c)) return found;
  return nullptr;
}

class GalleryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Gtk::init_gtkmm_internals(); }
  void Open(int width, bool dark) {
    window_ = std::make_unique<Gtk::Window>();
    window_->set_decorated(false);
    window_->set_default_size(width, 760);
    gallery_ = std::make_unique<Gallery>(*window_, dark);
    window_->present();
    ASSERT_TRUE(
        WaitUntil([&] { return gallery_->host().get_width() == width && gallery_->emptyState().get_height() > 0; }));
    Pump(700);  // the entrances and the first morph frames
  }
  void TearDown() override {
    if (window_) window_->destroy();
    gallery_.reset();
    window_.reset();
    Pump(50);
  }

#ifdef ZELK_HAVE_XTEST
  // A key pressed and released on the X server, with the pointer over the window so that the
  // server gives it the keyboard.
  void Press(KeySym key, KeySym modifier = NoSymbol) {
    Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XTestFakeMotionEvent(x, -1, 50, 50, 0);
    KeyCode code = XKeysymToKeycode(x, key);
    KeyCode held = modifier == NoSymbol ? 0 : XKeysymToKeycode(x, modifier);
    const unsigned before = testing::XDelivery::Get().keyReleases();
    if (held) XTestFakeKeyEvent(x, held, true, 0);
    XTestFakeKeyEvent(x, code, true, 0);
    XTestFakeKeyEvent(x, code, false, 0);
    if (held) XTestFakeKeyEvent(x, held, false, 0);
    XSync(x, false);
    // The next look (or key) waits until the window has read this one.
    (void)testing::KeyReleasesHandled(before, held ? 2 : 1);
    Pump(60);
  }
#endif

  Gtk::Widget* Focus() { return window_->get_focus(); }

#ifdef ZELK_HAVE_XTEST
  // The mobile view with the list page pushed by its button, showing its three rows.
  void OpenListPage() {
    Open(600, false);
    gallery_->listButton().grab_focus();
    Press(XK_space);
    ASSERT_TRUE(WaitUntil([&] { return gallery_->listPage() && gallery_->navigator().transition() >= 1; }));
    Pump(100);
    ASSERT_EQ(gallery_->listPage()->rows().size(), 3u);
  }
  // The wide view with the input row's dialog opened by Enter: its field, none when it did not open.
  TextField* OpenInputDialog() {
    Open(1000, false);
    gallery_->inputRow().grab_focus();
    Press(XK_Return);
    if (!WaitUntil([&] { return gallery_->host().layerCount() == 1 && gallery_->host().top()->value() >= 1; }))
      return nullptr;
    return FindField(*gallery_->host().top());
  }

#endif

  std::unique_ptr<Gtk::Window> window_;
  std::unique_ptr<Gallery> gallery_;
};

}  // namespace zelk::app::widgets
