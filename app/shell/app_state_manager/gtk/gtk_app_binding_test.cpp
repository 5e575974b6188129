// The GTK binding in a real window: life-cycle states from showing, focusing and hiding the
// window, brightness from GTK's dark-theme setting, hover from the content's motion controller.
#include "app/shell/app_state_manager/gtk/gtk_app_binding.h"

#include <vector>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/widgets/testing/display_test_setup.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopUntil;

// Keeps the states in the order they arrive and counts the other two calls, so a test can see
// repeats as well as the last value.
struct Recorder : AppBindingObserver {
  void didChangeAppLifecycleState(AppLifecycleState s) override { states.push_back(s); }
  void didChangePlatformBrightness() override { ++brightness; }
  void onPointerHover() override { ++hovers; }
  std::vector<AppLifecycleState> states;
  int brightness = 0;
  int hovers = 0;
};

class GtkAppBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = gtk_window_new();
    content_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_window_set_child(GTK_WINDOW(window_), content_);
    binding_ = std::make_unique<GtkAppBinding>(GTK_WINDOW(window_), content_);
    // The observer joins after the binding has noted its first state, so the hidden state at the
    // start is not recorded.
    binding_->addObserver(&recorder_);
  }
  void TearDown() override {
    // The binding's destructor still uses the window and the content, so it runs before the window
    // is destroyed.
    binding_.reset();
    gtk_window_destroy(GTK_WINDOW(window_));
    // The settings belong to the whole process; the dark preference would otherwise carry over
    // into the next test.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
  }
  // Looks only at the latest state, since a window being shown may pass through inactive before it
  // is resumed.
  bool Reaches(AppLifecycleState s) {
    return RunLoopUntil([&] { return !recorder_.states.empty() && recorder_.states.back() == s; }, 5s);
  }

  GtkWidget* window_ = nullptr;
  GtkWidget* content_ = nullptr;
  std::unique_ptr<GtkAppBinding> binding_;
  Recorder recorder_;
};

TEST_F(GtkAppBindingTest, ShowingFocusingAndHidingTheWindowMoveTheLifeCycle) {
  // The window has been created but not presented, so it is not visible yet.
  EXPECT_EQ(binding_->lifecycleState(), AppLifecycleState::hidden);
  gtk_window_present(GTK_WINDOW(window_));
  ASSERT_TRUE(Reaches(AppLifecycleState::resumed));
  gtk_widget_set_visible(window_, FALSE);
  ASSERT_TRUE(Reaches(AppLifecycleState::hidden));
  gtk_window_present(GTK_WINDOW(window_));
  ASSERT_TRUE(Reaches(AppLifecycleState::resumed));
  // Each state is reported once when it is reached.
  for (size_t i = 1; i < recorder_.states.size(); ++i) EXPECT_NE(recorder_.states[i], recorder_.states[i - 1]);
}

TEST_F(GtkAppBindingTest, TheDarkThemeSettingIsABrightnessChange) {
  EXPECT_EQ(GtkPlatformBrightness(), Brightness::light);
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  // GTK sends the property's notification before g_object_set returns, so no turn of the loop is
  // needed.
  EXPECT_EQ(recorder_.brightness, 1);
  EXPECT_EQ(GtkPlatformBrightness(), Brightness::dark);
}

TEST_F(GtkAppBindingTest, PointerMotionOverTheContentIsAHoverUntilTheObserverLeaves) {
  GListModel* controllers = gtk_widget_observe_controllers(content_);
  // The box has no controllers of its own; the single one found is the binding's.
  ASSERT_EQ(g_list_model_get_n_items(controllers), 1u);
  auto* motion = static_cast<GtkEventController*>(g_list_model_get_item(controllers, 0));
  // The signal is emitted by hand, so the test needs no real pointer; the coordinates play no part
  // in a hover.
  g_signal_emit_by_name(motion, "motion", 4.0, 4.0);
  EXPECT_EQ(recorder_.hovers, 1);
  binding_->removeObserver(&recorder_);
  // The controller is still connected, but the binding has no observer left to tell, so the count
  // stays at 1.
  g_signal_emit_by_name(motion, "motion", 5.0, 5.0);
  EXPECT_EQ(recorder_.hovers, 1);
  // Both the list and the item taken from it were handed over with a reference, which the test has
  // to give back.
  g_object_unref(motion);
  g_object_unref(controllers);
}

}  // namespace
}  // namespace zelk::app
