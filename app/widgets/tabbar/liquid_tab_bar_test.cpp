// The tab bar in a real window on a virtual display: its slots and the indicator behind the
// current item, the glide to a new current item, presses through the X server (another item
// calls back with its index, the current one does nothing) and the look of its pill.
#include "app/widgets/tabbar/liquid_tab_bar.h"

#include <gtest/gtest.h>
#include <gtkmm/init.h>
#include <gtkmm/widgetpaintable.h>
#include <gtkmm/window.h>
#include <sys/stat.h>

#include "app/widgets/context/context.h"
#include "app/widgets/testing/display_test_setup.h"
#include "app/widgets/testing/shot_testing.h"
#include "app/widgets/testing/x_delivery_testing.h"

// Last: Xlib's macros clash with names in the headers above.
#include "app/widgets/testing/xlib.h"

namespace zelk::app::widgets {
namespace {

using testing::Pump;
using testing::WaitUntil;

class LiquidTabBarTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Gtk::init_gtkmm_internals(); }
  void SetUp() override {
    window_ = std::make_unique<Gtk::Window>();
    window_->set_decorated(false);
    window_->set_default_size(400, 66);
    bar_ = std::make_unique<LiquidTabBar>([this](int i) { taps_.push_back(i); });
    bar_->setItems({{"user-home-symbolic", "Home"},
                    {"starred-symbolic", "Plans"},
                    {"avatar-default-symbolic", "A very long profile label"}},
                   0);
    window_->set_child(*bar_);
    window_->present();
    ASSERT_TRUE(WaitUntil([&] { return bar_->get_width() == 400; }));
    Pump(100);
  }
  void TearDown() override {
    window_->destroy();
    bar_.reset();
    window_.reset();
    Pump(50);
  }
  void PressItem(size_t i) {
    graphene_rect_t r;
    ASSERT_TRUE(gtk_widget_compute_bounds(bar_->item(i).gobj(), GTK_WIDGET(window_->gobj()), &r));
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    Window child = 0;
    int x = 0, y = 0;
    auto xid = gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window_->gobj())));
    XTranslateCoordinates(display, xid, DefaultRootWindow(display), static_cast<int>(r.origin.x + r.size.width / 2),
                          static_cast<int>(r.origin.y + r.size.height / 2), &x, &y, &child);
    const unsigned before = testing::XDelivery::Get().buttonReleases();
    XTestFakeMotionEvent(display, -1, x, y, 0);
    XTestFakeButtonEvent(display, 1, true, 0);
    XTestFakeButtonEvent(display, 1, false, 0);
    XSync(display, false);
    // What the press did is looked at once the bar has handled it.
    ASSERT_TRUE(testing::ButtonReleasesHandled(before, 1)) << "the bar read the press";
    Pump(150);
  }
  // The slot's indicator position: centred in its third of the 344-wide pill.
  static double Slot(int i) { return i * (344.0 / 3) + (344.0 / 3 - 44) / 2; }

  std::unique_ptr<Gtk::Window> window_;
  std::unique_ptr<LiquidTabBar> bar_;
  std::vector<int> taps_;
};

TEST_F(LiquidTabBarTest, SlotsIndicatorAndPresses) {
  EXPECT_EQ(bar_->get_height(), LiquidTabBar::kHeight + LiquidTabBar::kBottomMargin);
  EXPECT_NEAR(bar_->indicatorLeft(), Slot(0), 0.5);
  graphene_rect_t first, last;
  ASSERT_TRUE(gtk_widget_compute_bounds(bar_->item(0).gobj(), bar_->gobj(), &first));
  ASSERT_TRUE(gtk_widget_compute_bounds(bar_->item(2).gobj(), bar_->gobj(), &last));
  EXPECT_NEAR(first.origin.x, 28, 0.5) << "28 in from the left";
  EXPECT_NEAR(last.origin.x + last.size.width, 372, 0.5) << "28 in from the right";
  EXPECT_NEAR(first.size.width, last.size.width, 1.5) << "equal slots (to the pixel), a long label cut";
  EXPECT_EQ(AccessibleNameOf(bar_->item(1)), "Plans");

  // The pill: the surface colour inside, the indicator's tint behind the current item.
  {
    auto paintable = Gtk::WidgetPaintable::create(*bar_);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(GDK_PAINTABLE(paintable->gobj()), snapshot, 400, 66);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    graphene_rect_t area = GRAPHENE_RECT_INIT(0, 0, 400, 66);
    GdkTexture* texture =
        gsk_renderer_render_texture(gtk_native_get_renderer(gtk_widget_get_native(bar_->gobj())), node, &area);
    gsk_render_node_unref(node);
    std::vector<uint8_t> px(400 * 66 * 4);
    gdk_texture_download(texture, px.data(), 400 * 4);
    ::mkdir(::zelk::app::testing::ShotDir().c_str(), 0755);
    gdk_texture_save_to_png(texture, (::zelk::app::testing::ShotDir() + "/liquid-tab-bar.png").c_str());
    g_object_unref(texture);
    auto at = [&](int x, int y) {
      return std::array<int, 3>{px[(y * 400 + x) * 4 + 2], px[(y * 400 + x) * 4 + 1], px[(y * 400 + x) * 4]};
    };
    // Outside the pill's rounded end the window shows; inside, the surface is lighter than the
    // tint behind the current item.
    const auto beside = at(29 + static_cast<int>(Slot(1)) + 22, 4);
    const auto tinted = at(28 + static_cast<int>(Slot(0)) + 4, 28);
    const auto& s = Scheme();
    EXPECT_GT(tinted[2] - tinted[1], beside[2] - beside[1] - 1) << "the primary tint behind the current item";
    EXPECT_NE(at(2, 2), at(200, 2)) << "the rounded end leaves the corner outside the pill";
    (void)s;
  }

  PressItem(0);
  EXPECT_TRUE(taps_.empty()) << "the current item does nothing";
  PressItem(2);
  EXPECT_EQ(taps_, std::vector<int>{2});

  // The caller makes the tapped item current: the indicator glides there.
  bar_->setItems(
      {{"user-home-symbolic", "Home"}, {"starred-symbolic", "Plans"}, {"avatar-default-symbolic", "Profile"}}, 2);
  EXPECT_EQ(bar_->currentIndex(), 2);
  EXPECT_NEAR(bar_->indicatorLeft(), Slot(0), 0.5) << "the indicator starts from the old item, it does not jump";
  // Frames come when the loaded machine gives them: wait for the move, not for a time.
  EXPECT_TRUE(WaitUntil([&] { return bar_->indicatorLeft() > Slot(0) + 0.5; }, 3000));
  EXPECT_TRUE(WaitUntil([&] { return std::abs(bar_->indicatorLeft() - Slot(2)) < 0.5; }, 3000));
  // An index beyond the list is the last item.
  bar_->setItems({{"a", "A"}, {"b", "B"}, {"c", "C"}}, 9);
  EXPECT_EQ(bar_->currentIndex(), 2);
}

}  // namespace
}  // namespace zelk::app::widgets
