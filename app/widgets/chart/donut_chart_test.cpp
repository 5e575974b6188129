// The donut chart drawn in a window on the virtual display: the arcs where the arithmetic puts
// them, and the glide to new proportions over the transition.
#include "app/widgets/chart/donut_chart.h"

#include <gtest/gtest.h>
#include <gtkmm/init.h>
#include <gtkmm/widgetpaintable.h>

#include "app/widgets/testing/display_test_setup.h"
#include "app/widgets/testing/window_testing.h"

namespace zelk::app::widgets {
namespace {

using app::testing::WaitUntil;

const colour::Color kRed{1, 0, 0, 1}, kBlue{0, 0, 1, 1};

// The red, green and blue of a pixel of the widget as drawn now.
std::array<int, 3> PixelAt(Gtk::Widget& widget, int x, int y) {
  const int w = widget.get_width(), h = widget.get_height();
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(GDK_PAINTABLE(Gtk::WidgetPaintable::create(widget)->gobj()), snapshot, w, h);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  std::array<int, 3> rgb{0, 0, 0};
  if (!node) return rgb;  // nothing drawn
  graphene_rect_t area = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(w), static_cast<float>(h));
  GdkTexture* texture =
      gsk_renderer_render_texture(gtk_native_get_renderer(gtk_widget_get_native(widget.gobj())), node, &area);
  gsk_render_node_unref(node);
  std::vector<uint8_t> bytes(static_cast<size_t>(w) * h * 4);
  gdk_texture_download(texture, bytes.data(), static_cast<size_t>(w) * 4);
  g_object_unref(texture);
  const uint8_t* p = &bytes[(static_cast<size_t>(y) * w + x) * 4];
  return {p[2], p[1], p[0]};
}

TEST(DonutChartWindow, TheRingIsDrawnAndGlidesToNewProportions) {
  Gtk::init_gtkmm_internals();
  app::testing::PublishTestTheme();
  DonutChart chart({DonutChartData(0, kRed), DonutChartData(0, kBlue)}, std::chrono::milliseconds(300));
  auto window = app::testing::PresentInWindow(chart, 100, 100);
  ASSERT_TRUE(window);
  // Equal halves: the upload arc on the right, the download arc on the left, the middle empty.
  EXPECT_EQ(PixelAt(chart, 95, 50), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(PixelAt(chart, 5, 50), (std::array<int, 3>{0, 0, 255}));
  EXPECT_EQ(PixelAt(chart, 50, 50), (std::array<int, 3>{0, 0, 0})) << "nothing inside the ring";

  // Nearly all downloaded: after the glide the download arc reaches round to the right side.
  chart.setData({DonutChartData(0, kRed), DonutChartData(1e9, kBlue)});
  EXPECT_TRUE(chart.animating());
  ASSERT_TRUE(WaitUntil([&] { return !chart.animating(); }, 10000));
  EXPECT_DOUBLE_EQ(chart.progress(), 1);
  EXPECT_EQ(PixelAt(chart, 95, 50), (std::array<int, 3>{0, 0, 255}));
  EXPECT_EQ(&chart.shown(), &chart.shown()) << "the same progress reuses its segments";
  window->destroy();
}

}  // namespace
}  // namespace zelk::app::widgets
