// The popup menu on the virtual display, used with the X server's pointer and keyboard: it
// stands at its trigger, a row with children opens a sub-level over the receding level below,
// the back action closes the sub-level before the menu, and a leaf closes the menu and acts.
// The pictures are kept under shots/ and checked.
#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/init.h>
#include <gtkmm/widgetpaintable.h>
#include <gtkmm/window.h>

#include "app/widgets/modal/modal_host.h"
#include "app/widgets/popup/popup_menu.h"
#include "app/widgets/testing/main_loop_testing.h"
#include "app/widgets/testing/shot_testing.h"
// Last: Xlib's macros clash with names in the headers above.
#include "app/widgets/testing/window_testing.h"
#include "app/widgets/testing/x_keyboard_testing.h"
#include "app/widgets/testing/x_pointer_testing.h"

namespace zelk::app::widgets {
namespace {

using app::testing::Pump;
using app::testing::WaitUntil;

TEST(PopupLevels, GrowFromTheTappedRowAndStopAtALeaf) {
  std::vector<PopupMenuItem> items{
      {"a", std::nullopt, [] {}, {}},
      {"b", std::nullopt, nullptr, {{"b1", std::nullopt, [] {}, {}}, {"b2", std::nullopt, nullptr, {}}}}};
  auto levels = PopupLevels(items, {}, 160, 280);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0], (PopupLevelGeometry{0, 160, 160, 280}));
  levels = PopupLevels(items, {{1, 52, 200}}, 160, 280);
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_DOUBLE_EQ(levels[1].top, 44);
  EXPECT_DOUBLE_EQ(levels[1].startWidth, 200);
  EXPECT_DOUBLE_EQ(levels[1].targetWidth, 224);
  EXPECT_DOUBLE_EQ(levels[1].maxWidth, 280);
  // A step onto a leaf, or past the list, opens nothing.
  EXPECT_EQ(PopupLevels(items, {{0, 0, 160}}, 160, 280).size(), 1u);
  EXPECT_EQ(PopupLevels(items, {{5, 0, 160}}, 160, 280).size(), 1u);
  // Fully open: the level under the active one at 0.95 under 6%, the next at 0.90 under 12%.
  EXPECT_DOUBLE_EQ(RecedeScale(1, 1), 0.95);
  EXPECT_DOUBLE_EQ(RecedeScale(2, 1), 0.90);
  EXPECT_DOUBLE_EQ(RecedeScrim(1, 1), 0.06);
  EXPECT_DOUBLE_EQ(RecedeScrim(2, 1), 0.12);
  EXPECT_DOUBLE_EQ(RecedeScale(1, 0), 1.0);
  EXPECT_DOUBLE_EQ(RecedeScrim(1, 0), 0.0);
}

// The brightness of the host's picture at a point, with the picture kept under shots/.
double LumaAt(Gtk::Widget& widget, const std::string& name, int x, int y) {
  app::testing::SaveShot(widget, ::zelk::app::testing::ShotDir(), name);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(GDK_PAINTABLE(Gtk::WidgetPaintable::create(widget)->gobj()), snapshot, widget.get_width(),
                         widget.get_height());
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  graphene_rect_t area = GRAPHENE_RECT_INIT(static_cast<float>(x), static_cast<float>(y), 1, 1);
  GdkTexture* texture =
      gsk_renderer_render_texture(gtk_native_get_renderer(gtk_widget_get_native(widget.gobj())), node, &area);
  gsk_render_node_unref(node);
  uint8_t p[4] = {};
  gdk_texture_download(texture, p, 4);
  g_object_unref(texture);
  return 0.2126 * p[2] + 0.7152 * p[1] + 0.0722 * p[0];
}

// Whether taps reach the widget: no container on its way up refuses them.
bool Targetable(Gtk::Widget& w) {
  for (Gtk::Widget* up = &w; up; up = up->get_parent())
    if (!up->get_can_target()) return false;
  return true;
}

template <class W>
void AllOf(Gtk::Widget& root, std::vector<W*>& out) {
  if (auto* w = dynamic_cast<W*>(&root); w && root.get_mapped()) out.push_back(w);
  for (Gtk::Widget* c = root.get_first_child(); c; c = c->get_next_sibling()) AllOf(*c, out);
}

class PopupMenuTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Gtk::init_gtkmm_internals(); }
  void SetUp() override {
    app::testing::PublishTestTheme();
    auto* page = Gtk::make_managed<Gtk::Box>();
    page->set_halign(Gtk::Align::END);
    page->set_valign(Gtk::Align::START);
    trigger_ = PopupMenuButton("More", [this] {
      return std::vector<PopupMenuItem>{
          {"Search", "system-search-symbolic", [this] { ran_.push_back("search"); }, {}},
          {"undo", "edit-undo-symbolic", nullptr, {}},
          {"External fetch",
           "go-down-symbolic",
           nullptr,
           {{"Import from URL", std::nullopt, [this] { ran_.push_back("url"); }, {}},
            {"Import from file", std::nullopt, [this] { ran_.push_back("file"); }, {}}}},
      };
    });
    trigger_->set_margin_top(40);
    trigger_->set_margin_end(40);
    page->append(*trigger_);
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
    column->append(*page);
    host_ = std::make_unique<ModalHost>(*column);
    window_ = app::testing::PresentInWindow(*host_, 600, 500);
    ASSERT_TRUE(window_);
  }
  void TearDown() override {
    if (window_) window_->destroy();
    host_.reset();
    window_.reset();
    Pump(50);
  }
  Gtk::Button* Row(const std::string& label) {
    if (host_->layerCount() == 0) return nullptr;
    std::vector<Gtk::Button*> rows;
    AllOf(*host_->top(), rows);
    for (auto* r : rows)
      if (std::string(r->get_tooltip_text()) == label && Targetable(*r)) return r;
    return nullptr;
  }
  PopupMenu* Menu() {
    if (host_->layerCount() == 0) return nullptr;
    std::vector<PopupMenu*> menus;
    AllOf(*host_->top(), menus);
    return menus.empty() ? nullptr : menus.front();
  }
  void Click(Gtk::Widget& w) { app::testing::PressAt(window_->gobj(), w.gobj()); }
  bool Settled() { return host_->layerCount() == 1 && host_->top()->value() >= 1; }

  Gtk::Button* trigger_ = nullptr;
  std::unique_ptr<ModalHost> host_;
  std::unique_ptr<Gtk::Window> window_;
  std::vector<std::string> ran_;
};

TEST_F(PopupMenuTest, ASubLevelGrowsOverTheRecedingLevelAndTheBackActionClosesItFirst) {
  Click(*trigger_);
  ASSERT_TRUE(WaitUntil([&] { return Settled() && Row("Search"); }));
  // Its right edge meets the trigger's, its top 8 above the trigger's top.
  graphene_rect_t t, m;
  ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(trigger_->gobj()), GTK_WIDGET(host_->gobj()), &t));
  const Gdk::Rectangle box = host_->top()->panelBox();
  EXPECT_EQ(box.get_x() + box.get_width(), static_cast<int>(t.origin.x + t.size.width));
  EXPECT_EQ(box.get_y(), static_cast<int>(t.origin.y) - 8);
  EXPECT_GE(box.get_width(), 160);
  EXPECT_LE(box.get_width(), 280);
  EXPECT_FALSE(Row("undo")->get_sensitive()) << "a leaf without an action is disabled";
  graphene_rect_t search;
  ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(Row("Search")->gobj()), GTK_WIDGET(host_->gobj()), &search));
  const int sx = static_cast<int>(search.origin.x + search.size.width - 12), sy = static_cast<int>(search.origin.y + 4);
  const double open = LumaAt(*host_, "popup-first-level", sx, sy);

  Click(*Row("External fetch"));
  ASSERT_TRUE(WaitUntil([&] { return Menu() && Menu()->depth() == 1 && Row("Import from file"); }));
  Pump(400);  // the 260 ms growth
  // The first level recedes under the scrim where the sub-level does not cover it.
  EXPECT_LT(LumaAt(*host_, "popup-sub-level", sx, sy), open - 3);
  // The receding level takes no taps: "Search" under the sub-level is not a target.
  EXPECT_EQ(Row("Search"), nullptr);
  ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(Row("Import from file")->gobj()), GTK_WIDGET(host_->gobj()), &m));
  EXPECT_GT(m.origin.y, box.get_y());

  // Escape closes the sub-level, then the menu.
  app::testing::PressKey(XK_Escape);
  ASSERT_TRUE(WaitUntil([&] { return Menu() && Menu()->depth() == 0 && Row("Search"); }));
  EXPECT_EQ(host_->layerCount(), 1u);
  app::testing::PressKey(XK_Escape);
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 0; }));
  EXPECT_TRUE(ran_.empty());
}

TEST_F(PopupMenuTest, ALeafClosesTheMenuAndActsAndATapOutsideOnlyCloses) {
  Click(*trigger_);
  ASSERT_TRUE(WaitUntil([&] { return Settled() && Row("External fetch"); }));
  Click(*Row("External fetch"));
  ASSERT_TRUE(WaitUntil([&] { return Row("Import from URL") != nullptr; }));
  Pump(300);
  Click(*Row("Import from URL"));
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 0; }));
  EXPECT_EQ(ran_, std::vector<std::string>{"url"});

  Click(*trigger_);
  ASSERT_TRUE(WaitUntil([&] { return Settled(); }));
  app::testing::XPointer pointer(window_->gobj());
  pointer.move(40, 400, 50);
  pointer.button(1, true, 20);
  pointer.button(1, false, 100);
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 0; }));
  EXPECT_EQ(ran_.size(), 1u);
}

}  // namespace
}  // namespace zelk::app::widgets
