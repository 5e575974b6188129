// The sidebar in a real window on a virtual display: what it shows in each view mode, the
// sidebar width it publishes, page switches from the rail with the keyboard focus kept, and
// the settings button.
#include "app/widgets/sidebar/app_sidebar_container.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/l10n/l10n.h"
#include "app/l10n/labels.h"
#include "app/providers/app_state.h"
#include "app/providers/navigation.h"
#include "app/widgets/testing/display_test_setup.h"
#include "app/widgets/testing/shot_dir.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopFor;
using ui::testing::RunLoopUntil;

// The text is taken from the last child of the button's child, so a destination must keep its
// label last.
std::string LabelOf(GtkWidget* destination) {
  GtkWidget* column = gtk_button_get_child(GTK_BUTTON(destination));
  return gtk_label_get_text(GTK_LABEL(gtk_widget_get_last_child(column)));
}

// store_ is declared before sidebar_ and so is destroyed after it: the container keeps a reference
// to the store.
class SidebarTest : public ::testing::Test {
 protected:
  // viewWidth goes to viewSizeProvider alone; the window asks for 1000 by 700 whatever it is, so
  // Show(500) gives the mobile mode in a wide window. The wait ends after 5 seconds without
  // failing, and the checks of the test then tell.
  void Show(double viewWidth, bool withTools = true) {
    AppLocalizations::load("en");  // as the start-up does before the first screen
    using P = PageLabel;
    // The tests address the destinations of these three pages by index: 0 for the dashboard, 1 for
    // the plans, 2 for the profile.
    store_.notifier(builtPagesProvider).setValue({P::dashboard, P::plans, P::profile});
    store_.notifier(viewSizeProvider).setValue({viewWidth, 700});
    entry_ = gtk_entry_new();
    SidebarOptions options;
    options.iconPath = "/nonexistent/icon.png";
    if (withTools) options.openTools = [this] { ++tools_opened_; };
    sidebar_ = std::make_unique<AppSidebarContainer>(store_, entry_, std::move(options));
    window_ = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window_), 1000, 700);
    gtk_window_set_child(GTK_WINDOW(window_), sidebar_->widget());
    gtk_window_present(GTK_WINDOW(window_));
    RunLoopUntil([&] { return gtk_widget_get_mapped(entry_) && gtk_widget_get_width(entry_) > 0; }, 5s);
  }
  // The window lets go of its widgets before the container is deleted, and the short run of the
  // loop lets queued work finish before the store goes.
  void TearDown() override {
    if (window_) gtk_window_destroy(GTK_WINDOW(window_));
    sidebar_.reset();
    RunLoopFor(20ms);
  }
  GtkWidget* Focus() { return gtk_root_get_focus(GTK_ROOT(window_)); }

  ui::store::Container store_;
  std::unique_ptr<AppSidebarContainer> sidebar_;
  GtkWidget* window_ = nullptr;
  GtkWidget* entry_ = nullptr;
  int tools_opened_ = 0;
};

TEST_F(SidebarTest, AWideViewShowsTheRailOfTheNavigationItemsAndPublishesTheSidebarWidth) {
  Show(1000);
  ASSERT_TRUE(sidebar_->sidebarVisible());
  const auto& items = store_.read(navigationStateProvider).navigationItems;
  ASSERT_EQ(sidebar_->destinationCount(), items.size());
  for (size_t i = 0; i < items.size(); ++i)
    EXPECT_EQ(LabelOf(sidebar_->destination(i)), PageLabelL10n::label(items[i].label));
  EXPECT_TRUE(gtk_widget_has_css_class(sidebar_->destination(0), "selected"));
  // The width is published after the layout and not within it, so the test turns the loop until a
  // value above 0 arrives.
  ASSERT_TRUE(RunLoopUntil([&] { return store_.read(sideWidthProvider) > 0; }, 5s));
  // The entry's parent is the box whose width counts as the content width: with a content of 920
  // in the view of 1000, 80 would be published.
  const double content = gtk_widget_get_width(gtk_widget_get_parent(entry_));
  EXPECT_EQ(sidebar_->lastContentWidth(), content);
  EXPECT_EQ(store_.read(sideWidthProvider), 1000 - content);
  // The view grows: the new content width gives the new sidebar width.
  store_.notifier(viewSizeProvider).setValue({1200, 700});
  gtk_window_set_default_size(GTK_WINDOW(window_), 1200, 700);
  // The view size changes before the window is laid out again, so 1200 less the old content width
  // may be published in between. The first wait is for the new layout, the second for the value
  // that belongs to it.
  ASSERT_TRUE(RunLoopUntil([&] { return sidebar_->lastContentWidth() != content; }, 5s));
  ASSERT_TRUE(RunLoopUntil([&] { return store_.read(sideWidthProvider) == 1200 - *sidebar_->lastContentWidth(); }, 5s));
}

TEST_F(SidebarTest, TheMobileViewShowsTheContentAloneAndLeavesTheSidebarWidth) {
  Show(500);
  // That nothing is published cannot be waited for, so the loop runs for a fixed time in which a
  // stray publication would show.
  RunLoopFor(100ms);
  EXPECT_FALSE(sidebar_->sidebarVisible());
  EXPECT_FALSE(sidebar_->lastContentWidth().has_value());
  EXPECT_EQ(store_.read(sideWidthProvider), 0);
  EXPECT_EQ(gtk_widget_get_width(gtk_widget_get_parent(entry_)), gtk_widget_get_width(window_));
}

TEST_F(SidebarTest, ARailPressSwitchesThePageAndKeepsTheKeyboardFocusOnTheRail) {
  Show(1000);
  ASSERT_GE(sidebar_->destinationCount(), 2u);
  // The page that comes in takes the focus, as a shown page does.
  auto pageTakesFocus =
      store_.listen(currentPageLabelProvider, [this](const PageLabel*, PageLabel) { gtk_widget_grab_focus(entry_); });
  GtkWidget* second = sidebar_->destination(1);
  ASSERT_TRUE(gtk_widget_grab_focus(second));
  g_signal_emit_by_name(second, "clicked");
  const PageLabel expected = store_.read(navigationStateProvider).navigationItems[1].label;
  EXPECT_EQ(store_.read(currentPageLabelProvider), expected);
  // The listener gives the focus to the entry during the switch; it returns to the rail button
  // later, hence the wait.
  ASSERT_TRUE(RunLoopUntil([&] { return Focus() == second; }, 2s));
  EXPECT_TRUE(gtk_widget_has_css_class(second, "selected"));
  EXPECT_FALSE(gtk_widget_has_css_class(sidebar_->destination(0), "selected"));
  // Pressed with the focus elsewhere, the focus stays where it is.
  gtk_widget_grab_focus(entry_);
  g_signal_emit_by_name(sidebar_->destination(0), "clicked");
  RunLoopFor(50ms);
  EXPECT_EQ(store_.read(currentPageLabelProvider), store_.read(navigationStateProvider).navigationItems[0].label);
  // A GtkEntry hands the focus to the text widget inside it, so the focused widget is normally a
  // descendant of the entry.
  EXPECT_TRUE(gtk_widget_is_ancestor(Focus(), entry_) || Focus() == entry_);
}

TEST_F(SidebarTest, TheSettingsButtonOpensTheToolsAndSaysSettings) {
  Show(1000);
  EXPECT_STREQ(gtk_widget_get_tooltip_text(sidebar_->settingsButton()), "Settings");
  g_signal_emit_by_name(sidebar_->settingsButton(), "clicked");
  EXPECT_EQ(tools_opened_, 1);
}

TEST_F(SidebarTest, WithoutAToolsViewThereIsNoSettingsButton) {
  Show(1000, /*withTools=*/false);
  EXPECT_FALSE(gtk_widget_get_visible(sidebar_->settingsButton()));
}

TEST_F(SidebarTest, AnotherLoadedLanguageRebuildsTheTextsAndKeepsTheSelection) {
  Show(1000);
  store_.notifier(loadedLocaleProvider).setValue("en");
  store_.notifier(currentPageLabelProvider).setValue(PageLabel::profile);
  ASSERT_TRUE(RunLoopUntil([&] { return gtk_widget_has_css_class(sidebar_->destination(2), "selected"); }, 5s));
  ASSERT_EQ(LabelOf(sidebar_->destination(0)), "Home");

  AppLocalizations::load("ru");  // as the locale manager does on a change of the language setting
  // The catalogue is loaded before the store is told, because the rebuild reads the texts while
  // the value is set. No loop runs before the checks, so the rebuild must be done when setValue
  // returns.
  store_.notifier(loadedLocaleProvider).setValue("ru");
  EXPECT_EQ(LabelOf(sidebar_->destination(0)), "Главная");
  EXPECT_EQ(LabelOf(sidebar_->destination(1)), "Планы");
  EXPECT_STREQ(gtk_widget_get_tooltip_text(sidebar_->settingsButton()), "Настройки");
  EXPECT_TRUE(gtk_widget_has_css_class(sidebar_->destination(2), "selected"));
  EXPECT_FALSE(gtk_widget_has_css_class(sidebar_->destination(0), "selected"));
  AppLocalizations::load("en");
}

// One line of output is enough to count as found. Without fc-list the output is empty and the
// answer is false, so the test is skipped rather than failed.
bool HasFontFor(const char* language) {
  std::string command = std::string("fc-list :lang=") + language + " family 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  char line[256];
  const bool found = fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  return found;
}

// The brightness spread over the widget's area in a picture of the sidebar: high where text is.
int Contrast(const std::vector<uint8_t>& bgra, int width, const graphene_rect_t& r) {
  // The bounds start crossed, so the first pixel sets both. An area without pixels gives 0 - 255 =
  // -255, which fails the check for more than 80.
  int lo = 255, hi = 0;
  for (int y = static_cast<int>(r.origin.y); y < r.origin.y + r.size.height; ++y)
    for (int x = static_cast<int>(r.origin.x); x < r.origin.x + r.size.width; ++x) {
      const uint8_t* p = &bgra[(static_cast<size_t>(y) * width + x) * 4];
      // The weights add up to 10, so the result stays within 0 to 255: white gives 255, full red
      // 76.
      const int luma = (p[0] + 6 * p[1] + 3 * p[2]) / 10;
      lo = std::min(lo, luma);
      hi = std::max(hi, luma);
    }
  return hi - lo;
}

// Under Russian, Korean and Simplified Chinese the rail shows the tables' labels, every glyph of them is in the
// installed fonts (no missing-glyph boxes) and the labels are drawn; the pictures are kept
// under shots/ to be looked at.
TEST_F(SidebarTest, CyrillicHangulAndHanLabelsAreDrawnWithRealGlyphs) {
  if (!HasFontFor("ru") || !HasFontFor("ko") || !HasFontFor("zh-cn"))
    GTEST_SKIP() << "no Cyrillic, Hangul or Han font (fonts-noto-cjk)";
  Show(1000);
  struct Case {
    const char* locale;
    const char* home;
    const char* settings;
  } cases[] = {{"ru", "Главная", "Настройки"}, {"ko", "홈", "설정"}, {"zh_CN", "首页", "设置"}};
  for (const Case& c : cases) {
    AppLocalizations::load(c.locale);
    store_.notifier(loadedLocaleProvider).setValue(c.locale);
    ASSERT_EQ(LabelOf(sidebar_->destination(0)), c.home);
    EXPECT_STREQ(gtk_widget_get_tooltip_text(sidebar_->settingsButton()), c.settings);
    GtkWidget* root = sidebar_->widget();
    // The rebuilt labels have no size until the next layout, and a picture taken before it would
    // be empty there.
    RunLoopUntil(
        [&] {
          return gtk_widget_get_width(
                     gtk_widget_get_last_child(gtk_button_get_child(GTK_BUTTON(sidebar_->destination(0))))) > 0;
        },
        5s);
    RunLoopFor(50ms);
    const int width = gtk_widget_get_width(root), height = gtk_widget_get_height(root);
    GdkPaintable* paintable = gtk_widget_paintable_new(root);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    // Frees the snapshot as well, so only the node, the texture and the paintable are released
    // below.
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    graphene_rect_t viewport = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
    GdkTexture* texture =
        gsk_renderer_render_texture(gtk_native_get_renderer(gtk_widget_get_native(root)), node, &viewport);
    std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
    gdk_texture_download(texture, bgra.data(), static_cast<size_t>(width) * 4);
    ::mkdir(::zelk::app::testing::ShotDir().c_str(), 0755);
    gdk_texture_save_to_png(texture, (::zelk::app::testing::ShotDir() + "/sidebar-" + c.locale + ".png").c_str());
    g_object_unref(texture);
    gsk_render_node_unref(node);
    g_object_unref(paintable);
    for (size_t i = 0; i < sidebar_->destinationCount(); ++i) {
      GtkWidget* label = gtk_widget_get_last_child(gtk_button_get_child(GTK_BUTTON(sidebar_->destination(i))));
      EXPECT_EQ(pango_layout_get_unknown_glyphs_count(gtk_label_get_layout(GTK_LABEL(label))), 0)
          << c.locale << ": " << gtk_label_get_text(GTK_LABEL(label));
      graphene_rect_t bounds;
      // The bounds are relative to the root, whose top left corner is the picture's, so they index
      // its pixels directly.
      ASSERT_TRUE(gtk_widget_compute_bounds(label, root, &bounds));
      // An evenly filled area would give 0, so a label that was laid out but not painted fails
      // here.
      EXPECT_GT(Contrast(bgra, width, bounds), 80) << c.locale << ": " << gtk_label_get_text(GTK_LABEL(label));
    }
  }
  AppLocalizations::load("en");
}

}  // namespace
}  // namespace zelk::app
