// The home shell and its dashboard in a real window on a virtual display, pressed through the X
// server as a user's mouse does: the sidebar of the wide window and the tab bar of the narrow
// one switch between the shell's pages; each page is built on its first visit and kept. The
// pictures are kept under the build directory's shots/.
#include <gtest/gtest.h>
#include <gtkmm/init.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include "app/l10n/l10n.h"
#include "app/pages/dashboard/dashboard_view.h"
#include "app/pages/home_page.h"
#include "app/pages/page_picture_testing.h"
#include "app/panel/panel_fixture.h"
#include "app/providers/app_state.h"
#include "app/providers/navigation.h"
#include "app/widgets/testing/display_test_setup.h"
#include "app/widgets/testing/main_loop_testing.h"
// Last: Xlib's macros (Bool, Status) clash with names in the headers above.
#include "app/widgets/testing/x_pointer_testing.h"

namespace zelk::app::dashboard {
namespace {

using namespace app::testing;
using namespace pages;

class DashboardTest : public PanelClientTest {
 protected:
  static void SetUpTestSuite() { Gtk::init_gtkmm_internals(); }
  void SetUp() override {
    PanelClientTest::SetUp();
    AppLocalizations::load("en");
    account_ = std::make_unique<PanelAccount>(*api_, *config_, *secure_, *prefs_);
  }
  void TearDown() override {
    if (window_) window_->destroy();
    home_.reset();
    window_.reset();
    Pump(50);
    account_.reset();
    PanelClientTest::TearDown();
  }
  // The shell with the dashboard and a page of the account, in a window of that size as the
  // window publishes it.
  void ShowShell(int width, int height) {
    store_.notifier(viewSizeProvider).setValue({static_cast<double>(width), static_cast<double>(height)});
    HomePageLinks links;
    links.hasProfileWithUrl = [] { return true; };
    links.groupsEmpty = [] { return false; };
    links.sidebar.iconPath = "/nonexistent/icon.png";
    links.pages.emplace_back(PageLabel::dashboard, [this](HomePageScope& scope) -> std::unique_ptr<Gtk::Widget> {
      ++dashboards_;
      return std::make_unique<DashboardView>(scope);
    });
    links.pages.emplace_back(PageLabel::profile, [this](HomePageScope&) -> std::unique_ptr<Gtk::Widget> {
      ++profiles_;
      return std::make_unique<Gtk::Label>("the account's page");
    });
    home_ = std::make_unique<HomePage>(store_, *account_, std::move(links));
    window_ = std::make_unique<Gtk::Window>();
    window_->set_decorated(false);
    window_->set_default_size(width, height);
    window_->set_child(home_->widget());
    window_->present();
    ASSERT_TRUE(WaitUntil([&] { return home_->widget().get_width() == width; }));
    Pump(150);
  }
  // A press in the middle of a widget of the window.
  void PressOn(Gtk::Widget& widget) {
    graphene_rect_t r;
    ASSERT_TRUE(gtk_widget_compute_bounds(widget.gobj(), GTK_WIDGET(window_->gobj()), &r));
    XPointer pointer(window_->gobj());
    pointer.move(static_cast<int>(r.origin.x + r.size.width / 2), static_cast<int>(r.origin.y + r.size.height / 2), 50);
    pointer.button(1, true, 20);
    pointer.button(1, false, 150);
  }
  bool Mapped(PageLabel label) {
    Gtk::Widget* page = home_->page(label);
    return page && page->get_mapped();
  }

  ui::store::Container store_;
  std::unique_ptr<PanelAccount> account_;
  std::unique_ptr<HomePage> home_;
  std::unique_ptr<Gtk::Window> window_;
  int dashboards_ = 0, profiles_ = 0;
};

TEST_P(DashboardTest, TheRailSwitchesBetweenThePagesAndEachIsBuiltOnce) {
  ShowShell(1000, 700);
  ASSERT_TRUE(home_->sidebar().sidebarVisible());
  EXPECT_EQ(home_->shownPage(), PageLabel::dashboard);
  EXPECT_TRUE(Mapped(PageLabel::dashboard));
  EXPECT_EQ(home_->page(PageLabel::profile), nullptr) << "built on the first visit only";
  // The navigation offers exactly the pages the shell has, in their order.
  const auto items = store_.read(navigationStateProvider).navigationItems;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].label, PageLabel::dashboard);
  EXPECT_EQ(items[1].label, PageLabel::profile);
  ASSERT_EQ(home_->sidebar().destinationCount(), 2u);

  Gtk::Widget* dashboard = home_->page(PageLabel::dashboard);
  PressOn(*Glib::wrap(home_->sidebar().destination(1)));
  ASSERT_TRUE(WaitUntil([&] { return Mapped(PageLabel::profile) && !Mapped(PageLabel::dashboard); }));
  EXPECT_EQ(home_->shownPage(), PageLabel::profile);
  EXPECT_EQ(store_.read(currentPageLabelProvider), PageLabel::profile);
  (void)pages::testing::Draw(home_->widget(), "shell-wide-profile");

  PressOn(*Glib::wrap(home_->sidebar().destination(0)));
  ASSERT_TRUE(WaitUntil([&] { return Mapped(PageLabel::dashboard) && !Mapped(PageLabel::profile); }));
  EXPECT_EQ(home_->page(PageLabel::dashboard), dashboard) << "the page kept, not built again";
  EXPECT_EQ(dashboards_, 1);
  EXPECT_EQ(profiles_, 1);
}

TEST_P(DashboardTest, TheTabBarOfANarrowWindowSwitchesThePages) {
  ShowShell(400, 760);
  ASSERT_FALSE(home_->sidebar().sidebarVisible());
  ASSERT_TRUE(home_->tabBar().get_visible());
  ASSERT_EQ(home_->tabBar().itemCount(), 2u);
  EXPECT_TRUE(Mapped(PageLabel::dashboard));
  PressOn(home_->tabBar().item(1));
  ASSERT_TRUE(WaitUntil([&] { return Mapped(PageLabel::profile) && !Mapped(PageLabel::dashboard); }));
  EXPECT_EQ(home_->tabBar().currentIndex(), 1);
  // The page stands clear of the bar over the bottom edge.
  graphene_rect_t page, bar;
  ASSERT_TRUE(gtk_widget_compute_bounds(home_->page(PageLabel::profile)->gobj(), GTK_WIDGET(window_->gobj()), &page));
  ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(home_->tabBar().gobj()), GTK_WIDGET(window_->gobj()), &bar));
  EXPECT_LE(page.origin.y + page.size.height, bar.origin.y + 1);
  PressOn(home_->tabBar().item(0));
  ASSERT_TRUE(WaitUntil([&] { return Mapped(PageLabel::dashboard) && !Mapped(PageLabel::profile); }));
}

// A label the shell has no page for (the plans page of a shell without a shop) leaves the page
// shown as it is.
TEST_P(DashboardTest, ALabelWithoutAPageKeepsTheShownOne) {
  ShowShell(1000, 700);
  store_.notifier(currentPageLabelProvider).setValue(PageLabel::plans);
  Pump(100);
  EXPECT_EQ(home_->shownPage(), PageLabel::dashboard);
  EXPECT_TRUE(Mapped(PageLabel::dashboard));
}

INSTANTIATE_TEST_SUITE_P(V2board, DashboardTest, ::testing::Values(TestPanel::Kind::v2board),
                         [](const auto&) { return std::string("v2board"); });

}  // namespace
}  // namespace zelk::app::dashboard
