// The gift card box as a user redeems with it, in a window on the virtual display over the
// tests' own panel of both kinds: shown by the service's "exchange" switch, a code of blanks
// refused before anything is sent, a valid code (typed with blanks around it) redeemed once
// by the older endpoint, a wrong one refused with the panel's words and kept in the field, and
// the newer endpoint while the switch is 2. Pictures are kept under shots/.
#include <gtest/gtest.h>

#include "app/pages/account/gift_card_box.h"
#include "app/pages/account/support_card.h"
#include "app/pages/account/ticket_unread_state.h"
#include "app/providers/remote_state.h"
#include "app/widgets/modal/modal_host.h"

#include "app/pages/account/account_testing.h"

// Last: it brings Xlib's macros.
#include "app/pages/page_window_testing.h"

namespace zelk::app::account {
namespace {

using app::testing::Pump;
using app::testing::TestPanel;
using pages::testing::Draw;
using pages::testing::WaitUntil;
using ui::testing::RunSync;

class GiftCardWindowTest : public pages::testing::PageWindowTest {
 protected:
  void SetUp() override {
    PageWindowTest::SetUp();
    TicketUnreadState::instance().reset();  // no badges left by another test
    ASSERT_TRUE(RunSync(config_->checkAvailability(true)).value_or(false));
    auto signedIn =
        RunSync(account_->signIn({.email = "user@example.com", .password = "secret-1"}), std::chrono::seconds(60))
            .value();
    ASSERT_TRUE(signedIn) << signedIn.error().Message();
    remote_ = std::make_shared<std::optional<RemoteConfig>>(RemoteConfig{});
    (*remote_)->document = ui::Json{{"exchange", 1}};
    auto remote = remote_;
    container_ = std::make_unique<ui::store::Container>(std::vector{
        ui::store::OverrideWithValue(remoteConfigSourceProvider, RemoteConfigSource([remote] { return *remote; }))});
    SupportLinks links;
    links.makeGiftCardBox = [this]() -> std::unique_ptr<Gtk::Widget> {
      return std::make_unique<ProfileGiftCardRedeem>(
          *container_, *account_,
          GiftCardLinks{.onRedeemed = [this] { ++redeemed_; },
                        .showMessage = [this](const std::string& m) { messages_.push_back(m); }});
    };
    card_ = Gtk::make_managed<SupportCard>(*container_, std::move(links));
    host_ = std::make_unique<widgets::ModalHost>(*card_);
    Show(*host_);
  }
  void TearDown() override {
    window_->unset_child();
    host_.reset();
    container_.reset();
    PageWindowTest::TearDown();
  }
  ProfileGiftCardRedeem& Box() { return *dynamic_cast<ProfileGiftCardRedeem*>(card_->giftCardBox()); }
  void Redeem(const std::string& typed) {
    ProfileGiftCardRedeem& box = Box();
    box.codeField().set_text("");
    PressOn(box.codeField());
    if (!typed.empty()) Type(typed);
    const size_t before = messages_.size();
    PressOn(box.redeemButton());
    ASSERT_TRUE(WaitUntil([&] { return messages_.size() > before && !box.redeeming(); }, 30000));
  }
  const char* Kind() const { return Ppanel() ? "ppanel" : "v2board"; }

  std::shared_ptr<std::optional<RemoteConfig>> remote_;
  std::unique_ptr<ui::store::Container> container_;
  SupportCard* card_ = nullptr;
  std::unique_ptr<widgets::ModalHost> host_;
  std::vector<std::string> messages_;
  int redeemed_ = 0;
};

TEST_P(GiftCardWindowTest, AValidCodeRedeemsOnceAndAWrongOneIsRefused) {
  ASSERT_TRUE(card_->giftCardBox()) << "the exchange switch shows the box";
  PressOn(Box().header());
  ASSERT_TRUE(WaitUntil([&] { return Box().expanded() && Box().redeemButton().get_mapped(); }));
  Pump(400);
  Redeem("   ");
  EXPECT_EQ(messages_.back(), "Please input the gift card code");
  {
    std::lock_guard lock(panel_->mu);
    EXPECT_TRUE(panel_->support.redeemedAt.empty()) << "nothing is sent";
  }
  Redeem("  GIFT-100 ");
  EXPECT_EQ(messages_.back(), "Redeem gift card successfully");
  EXPECT_EQ(redeemed_, 1);
  EXPECT_TRUE(Box().codeField().get_text().empty());
  Redeem("NOPE");
  EXPECT_EQ(messages_.back(), "The gift card does not exist");
  EXPECT_EQ(Box().codeField().get_text().raw(), "NOPE") << "the code stays to be mended";
  EXPECT_EQ(redeemed_, 1);
  Pump(200);
  (void)Draw(*host_, std::string("gift-card-") + Kind());
  // The newer endpoint while the switch is 2.
  (*remote_)->document["exchange"] = "2";
  invalidateRemoteConfig(*container_);
  Pump(100);
  {
    std::lock_guard lock(panel_->mu);
    panel_->support.giftCards["GIFT-200"] = 2000;
  }
  Redeem("GIFT-200");
  EXPECT_EQ(messages_.back(), "Redeem gift card successfully");
  EXPECT_EQ(redeemed_, 2);
  std::lock_guard lock(panel_->mu);
  const std::string base = Ppanel() ? "/v1/public/user/" : "/api/v1/user/";
  EXPECT_EQ(panel_->support.redeemedAt,
            (std::vector<std::string>{base + "redeemgiftcard", base + "redeemgiftcard", base + "gift-card/redeem"}));
  EXPECT_EQ(panel_->support.credited, 3000);
}

INSTANTIATE_TEST_SUITE_P(BothPanels, GiftCardWindowTest,
                         ::testing::Values(TestPanel::Kind::v2board, TestPanel::Kind::ppanel), [](const auto& info) {
                           return info.param == TestPanel::Kind::v2board ? "v2board" : "ppanel";
                         });

}  // namespace
}  // namespace zelk::app::account
