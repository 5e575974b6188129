// The GTK window manager on a virtual display without a window manager of its own: close
// requests while prevent-close is on, activations, the title bar, and keep-above, which no
// window manager answers here.
#include "app/gtkwindow/gtk_window_manager.h"

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/widgets/testing/display_test_setup.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopUntil;
using ui::testing::RunSync;

struct Recorder : WindowListener {
  std::vector<WindowEvent> events;
  void onWindowEvent(WindowEvent e) override { events.push_back(e); }
};

class GtkWindowManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = GTK_WINDOW(gtk_window_new());
    g_object_ref(window_);
    gtk_window_set_default_size(window_, 400, 300);
    manager_ = std::make_unique<GtkWindowManager>(window_);
  }
  void TearDown() override {
    manager_->removeListener(&recorder_);
    manager_.reset();
    gtk_window_destroy(window_);
    g_object_unref(window_);
  }
  void Show() {
    ASSERT_TRUE(*RunSync(manager_->show()));
    ASSERT_TRUE(RunLoopUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window_)); }, 10s));
  }

  GtkWindow* window_ = nullptr;
  std::unique_ptr<GtkWindowManager> manager_;
  Recorder recorder_;
};

TEST_F(GtkWindowManagerTest, ACloseRequestIsAnEventWhilePreventCloseIsOn) {
  Show();
  manager_->addListener(&recorder_);
  ASSERT_TRUE(*RunSync(manager_->setPreventClose(true)));
  gtk_window_close(window_);
  EXPECT_EQ(recorder_.events, std::vector<WindowEvent>{WindowEvent::close});
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window_))) << "the window stays open";
  ASSERT_TRUE(*RunSync(manager_->setPreventClose(false)));
  gtk_window_close(window_);
  EXPECT_EQ(recorder_.events.size(), 1u);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window_)));
}

TEST_F(GtkWindowManagerTest, AnActivationReachesListenersOnly) {
  EXPECT_FALSE(manager_->Activated()) << "nobody listens: the caller shows the window itself";
  manager_->addListener(&recorder_);
  EXPECT_TRUE(manager_->Activated());
  EXPECT_EQ(recorder_.events, std::vector<WindowEvent>{WindowEvent::activate});
}

TEST_F(GtkWindowManagerTest, TheTitleBarGivesWayToTheCaptionBarAndComesBack) {
  // The launcher's own title bar first, as at start.
  GtkWidget* launcherBar = gtk_header_bar_new();
  gtk_window_set_titlebar(window_, launcherBar);
  manager_->ShowDesktopTitleBar();
  EXPECT_EQ(gtk_window_get_titlebar(window_), launcherBar) << "never hidden: nothing to give back";
  ASSERT_TRUE(*RunSync(manager_->setTitleBarHidden(true)));
  ASSERT_TRUE(*RunSync(manager_->setTitleBarHidden(true)));
  EXPECT_NE(gtk_window_get_titlebar(window_), launcherBar);
  manager_->ShowDesktopTitleBar();
  EXPECT_EQ(gtk_window_get_titlebar(window_), launcherBar);

  ASSERT_TRUE(*RunSync(manager_->setTitleBarHidden(true)));
  GtkWidget* content = gtk_label_new("content");
  gtk_window_set_child(window_, content);
  Show();
  double x = 0, y = 100;
  ASSERT_TRUE(gtk_widget_translate_coordinates(content, GTK_WIDGET(window_), 0, 0, &x, &y));
  // Only the window's own frame is above the content (a header bar would take 46 pixels).
  EXPECT_LT(y, 16);
}

TEST_F(GtkWindowManagerTest, KeepAboveFollowsTheWindowManagersAnswer) {
  auto unrealized = RunSync(manager_->setAlwaysOnTop(true));
  ASSERT_TRUE(unrealized);
  EXPECT_FALSE(*unrealized) << "a window without a surface cannot ask";
  Show();
  // The request goes out; with no window manager on this display nobody grants it.
  EXPECT_TRUE(*RunSync(manager_->setAlwaysOnTop(true)));
  EXPECT_FALSE(*RunSync(manager_->isAlwaysOnTop()));
}

}  // namespace
}  // namespace zelk::app
