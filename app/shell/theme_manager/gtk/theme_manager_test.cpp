// The theme root in a real window: the text below it follows the text-scale setting, and the
// size its content is laid out in reaches the store.
#include "app/shell/theme_manager/gtk/theme_manager.h"

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/widgets/testing/display_test_setup.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopFor;
using ui::testing::RunLoopUntil;

// The manager keeps a reference to store_, so the store is declared first and outlives it.
class ThemeManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    label_ = gtk_label_new("Scaled text");
    // A fixed platform factor of 1.0 keeps the expected scales independent of the desktop. The
    // inset is read from inset_ at each build, so a test that changes it must also cause a
    // rebuild.
    manager_ = std::make_unique<ThemeManager>(
        store_, label_,
        ThemeManagerLinks{.platformTextScaleFactor = [] { return 1.0; }, .topInset = [this] { return inset_; }});
    window_ = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window_), 640, 400);
    gtk_window_set_child(GTK_WINDOW(window_), manager_->widget());
    gtk_window_present(GTK_WINDOW(window_));
  }
  void TearDown() override {
    // The window lets go of the widget while the manager still holds its own reference; the loop
    // then runs briefly for work left over from both.
    gtk_window_destroy(GTK_WINDOW(window_));
    manager_.reset();
    RunLoopFor(20ms);
  }
  void SetTextScale(TextScale scale) {
    store_.notifier(themeSettingProvider).update([&](ThemeProps t) {
      t.textScale = scale;
      return t;
    });
  }
  int LabelHeight() {
    int minimum = 0, natural = 0;
    // A width of -1 means unconstrained, so the natural height depends on the font size and not on
    // wrapping.
    gtk_widget_measure(label_, GTK_ORIENTATION_VERTICAL, -1, &minimum, &natural, nullptr, nullptr);
    return natural;
  }

  ui::store::Container store_;
  double inset_ = 0;
  GtkWidget* label_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::unique_ptr<ThemeManager> manager_;
};

TEST_F(ThemeManagerTest, TheContentsSizeReachesTheStore) {
  // The width stays 0 until the first allocation has been published after its frame.
  ASSERT_TRUE(RunLoopUntil([&] { return store_.read(viewSizeProvider).width > 0; }, 10s));
  const auto size = store_.read(viewSizeProvider);
  EXPECT_EQ(size.width, gtk_widget_get_width(manager_->widget()));
  EXPECT_EQ(size.height, gtk_widget_get_height(manager_->widget()));
  gtk_window_set_default_size(GTK_WINDOW(window_), 500, 300);
  // Any new size will do, because the windowing system has the last word on the real dimensions.
  ASSERT_TRUE(RunLoopUntil([&] { return store_.read(viewSizeProvider) != size; }, 10s));
}

TEST_F(ThemeManagerTest, TextFollowsTheScaleSettingWithinItsRange) {
  ASSERT_TRUE(RunLoopUntil([&] { return gtk_widget_get_mapped(label_); }, 10s));
  const int unscaled = LabelHeight();
  EXPECT_DOUBLE_EQ(manager_->media().textScale, 1.0);
  SetTextScale({true, 2.0});
  // The store's listener runs Build within SetTextScale, so media() can be checked at once, while
  // the label's height has to wait for GTK to restyle it.
  EXPECT_DOUBLE_EQ(manager_->media().textScale, 1.4);
  ASSERT_TRUE(RunLoopUntil([&] { return LabelHeight() > unscaled; }, 10s));
  const int largest = LabelHeight();
  SetTextScale({true, 0.5});
  EXPECT_DOUBLE_EQ(manager_->media().textScale, 0.8);
  ASSERT_TRUE(RunLoopUntil([&] { return LabelHeight() < unscaled; }, 10s));
  SetTextScale({false, 2.0});  // disabled: the desktop's factor
  EXPECT_DOUBLE_EQ(manager_->media().textScale, 1.0);
  // Scale and platform factor are equal again, so the rule says 100% and the first height returns
  // exactly.
  ASSERT_TRUE(RunLoopUntil([&] { return LabelHeight() == unscaled; }, 10s));
  EXPECT_LT(unscaled, largest);
}

TEST_F(ThemeManagerTest, ATopInsetOverThirtyPercentOfTheViewBecomesTwentyPixels) {
  ASSERT_TRUE(RunLoopUntil([&] { return store_.read(viewSizeProvider).height > 0; }, 10s));
  const double height = store_.read(viewSizeProvider).height;
  // For a height of 400 the limit is 120: this inset of 130 becomes 20, and the later one of 110
  // is kept.
  inset_ = height * 0.3 + 10;
  SetTextScale({true, 1.1});  // a rebuild
  EXPECT_DOUBLE_EQ(manager_->media().topInset, 20);
  inset_ = height * 0.3 - 10;
  // The scale has to differ from 1.1, since an unchanged text scale wouldn't trigger a build and
  // the new inset would go unread.
  SetTextScale({true, 1.2});
  EXPECT_DOUBLE_EQ(manager_->media().topInset, height * 0.3 - 10);
}

}  // namespace
}  // namespace zelk::app
