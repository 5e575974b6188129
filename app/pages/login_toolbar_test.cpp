// The sign-in toolbar's customer-service button: shown while the remote configuration names a
// chat and the application installed what opens it; activating it (as the keyboard does) opens
// the chat over the toolbar, with no user data.
#include "app/pages/login_toolbar.h"

#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/init.h>
#include <gtkmm/window.h>

#include <memory>
#include <optional>

#include "app/l10n/l10n.h"
#include "app/pages/page_picture_testing.h"
#include "app/providers/remote_state.h"
#include "app/remoteconfig/remote_config.h"
#include "app/widgets/testing/main_loop_testing.h"
#include "app/widgets/testing/window_testing.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::pages {
namespace {

class LoginToolbarTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Gtk::init_gtkmm_internals(); }
  void SetUp() override {
    AppLocalizations::load("en");
    app::testing::PublishTestTheme();
  }
  void TearDown() override { LoginToolbar::SetCustomerServiceOpener({}); }
  // A toolbar over a store whose remote configuration holds `document` (none when null).
  std::unique_ptr<ui::store::Container> StoreWith(const ui::Json& document) {
    std::optional<RemoteConfig> remote;
    if (!document.is_null()) {
      remote = RemoteConfig{};
      remote->document = document;
    }
    return std::make_unique<ui::store::Container>(std::vector<ui::store::Override>{
        ui::store::OverrideWithValue(remoteConfigSourceProvider, RemoteConfigSource([remote] { return remote; }))});
  }
};

TEST_F(LoginToolbarTest, TheHeadsetOpensTheConfiguredChatWithoutUserData) {
  int opened = 0;
  Gtk::Widget* openedOver = nullptr;
  LoginToolbar::SetCustomerServiceOpener([&](Gtk::Widget& context) {
    ++opened;
    openedOver = &context;
  });
  const struct {
    ui::Json document;
    bool shown;
  } cases[] = {
      {ui::Json(), false},     {ui::Json::object(), false},   {{{"crisp", ""}}, false},
      {{{"crisp", 7}}, false}, {{{"crisp", "site-1"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document.dump());
    auto store = StoreWith(c.document);
    auto bar = std::make_unique<LoginToolbar>(*store);
    EXPECT_EQ(bar->customerServiceButton().get_visible(), c.shown);
    if (!c.shown) continue;
    EXPECT_EQ(bar->customerServiceButton().get_tooltip_text().raw(), AppLocalizations::of().onlineCustomerService());
    Gtk::Box frame;  // the toolbar keeps to its start; the frame fills the window
    frame.append(*bar);
    auto window = app::testing::PresentInWindow(frame, 400, 120);
    ASSERT_TRUE(window);
    app::testing::Pump(100);
    (void)testing::Draw(*bar, "sign-in-toolbar-customer-service");
    ASSERT_TRUE(bar->customerServiceButton().grab_focus());
    ASSERT_TRUE(bar->customerServiceButton().activate());
    ASSERT_TRUE(app::testing::WaitUntil([&] { return opened == 1; }, 3000));
    EXPECT_EQ(openedOver, bar.get());
    window->destroy();
    app::testing::Pump(50);
    frame.remove(*bar);
  }
  // Without the application's opener there is nothing to open: no button.
  LoginToolbar::SetCustomerServiceOpener({});
  auto store = StoreWith({{"crisp", "site-1"}});
  LoginToolbar bare(*store);
  EXPECT_FALSE(bare.customerServiceButton().get_visible());
}

}  // namespace
}  // namespace zelk::app::pages
