// The password change page as a signed-in user uses it: typed at and pressed through the X
// server, against the tests' panel of both kinds. The pictures are kept under shots/.
#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/l10n/l10n.h"
#include "app/pages/change_password_page.h"

// Last: it brings Xlib's macros.
#include "app/pages/page_window_testing.h"

namespace zelk::app::pages {
namespace {

using app::testing::TestPanel;
using testing::Draw;
using testing::WaitUntil;
using ui::testing::RunSync;

class Stand : public Page {
 public:
  Gtk::Widget& widget() override { return box_; }

 private:
  Gtk::Box box_;
};

class ChangePasswordPageTest : public testing::PageWindowTest {
 protected:
  // The order matters: the panel must be reachable before the sign-in, and the account signed in
  // before the page opens, since the change is made for its session.
  void SetUp() override {
    PageWindowTest::SetUp();
    ASSERT_TRUE(RunSync(config_->checkAvailability(true)).value_or(false));
    auto signedIn =
        RunSync(account_->signIn({.email = "user@example.com", .password = "secret-1"}), std::chrono::seconds(60))
            .value();
    ASSERT_TRUE(signedIn) << signedIn.error().Message();
    router_ = std::make_unique<PageRouter>();
    PageRouter* router = router_.get();
    router_->define("/", [] { return std::make_unique<Stand>(); });
    router_->define("/home", [] { return std::make_unique<Stand>(); });
    router_->define("/change_password", [this, router] {
      return std::make_unique<ChangePasswordPage>(
          *account_,
          ChangePasswordLinks{.back = [router] { router->pop(); }, .signedOut = [router] { router->replace("/"); }});
    });
    // "/home" lies at the bottom and the password page is pushed above it, so that the back button
    // has a page to return to and the sign-out a stack to clear.
    router_->replace("/home");
    Show(router_->widget());
    ASSERT_TRUE(WaitUntil([&] { return router_->current() == "/home"; }));
    router_->push("/change_password");
    ASSERT_TRUE(WaitUntil([&] { return router_->current() == "/change_password"; }));
    // Borrowed from the router, so it must not be used once the page has left the stack.
    shown_ = dynamic_cast<ChangePasswordPage*>(router_->page());
    ASSERT_TRUE(shown_);
    ASSERT_TRUE(WaitUntil([&] { return Focused(shown_->currentField().entry()); }))
        << "the keyboard starts in the first field";
    // The focus comes before the pushed page's first layout; a press needs its buttons placed.
    ASSERT_TRUE(
        WaitUntil([&] { return shown_->backButton().get_width() > 0 && shown_->submitButton().get_width() > 0; }));
  }
  void TearDown() override {
    // The window lets go of the router's widget before the router goes, and the router goes before
    // the base class takes down the account its page refers to.
    window_->unset_child();
    router_.reset();
    PageWindowTest::TearDown();
  }
  // Keys go to whichever widget has the focus, so the click has to take effect before typing
  // starts; otherwise the text would land in the field used before.
  void Retype(widgets::TextField& field, const std::string& text) {
    field.entry().set_text("");
    PressOn(field.entry());
    EXPECT_TRUE(WaitUntil([&] { return Focused(field.entry()); }));
    Type(text);
  }
  std::string Path() const { return Ppanel() ? "/v1/public/user/changePassword" : "/api/v1/user/changePassword"; }

  std::unique_ptr<PageRouter> router_;
  ChangePasswordPage* shown_ = nullptr;
};

// Runs one page through three stages: empty and bad input that stays local, a refusal by the
// panel, then the accepted change. Each stage builds on what the earlier ones left in the fields.
TEST_P(ChangePasswordPageTest, TheFieldsAreCheckedThenTheChangeSignsOut) {
  const auto& l = AppLocalizations::of();
  // Nothing typed: each field says what it lacks, and nothing is sent.
  PressOn(shown_->submitButton());
  EXPECT_EQ(shown_->currentField().error(), l.pleaseInputCurrentPassword());
  EXPECT_EQ(shown_->newField().error(), l.pleaseInputNewPassword());
  EXPECT_EQ(shown_->confirmField().error(), l.confirmNewPassword());
  Retype(shown_->currentField(), "not-it");
  Press(XK_Return);
  ASSERT_TRUE(Focused(shown_->newField().entry())) << "Enter moves on";
  // Five characters, one short of the minimum, and a confirmation that differs: Enter in the last
  // field submits, and both errors have to appear from that one attempt.
  Type("12345");
  Press(XK_Return);
  Type("123456");
  Press(XK_Return);
  EXPECT_EQ(shown_->newField().error(), l.passwordLengthCannotBeLessThan6());
  EXPECT_EQ(shown_->confirmField().error(), l.inputNewPasswordAgainError());
  EXPECT_EQ(panel_->count(Path()), 0u);
  (void)Draw(router_->widget(), std::string("change-password-errors-") + (Ppanel() ? "ppanel" : "v2board"));

  // Six characters pass; the wrong current password is the panel's refusal, and what was typed
  // stays.
  Retype(shown_->newField(), "123456");
  Press(XK_Return);  // on to the confirmation, where Enter submits
  Press(XK_Return);
  // The request may be counted while the page still waits for its answer, so the end of the
  // submission is awaited too.
  ASSERT_TRUE(WaitUntil([&] { return panel_->count(Path()) == 1 && !shown_->submitting(); }, 30000));
  EXPECT_EQ(router_->current(), "/change_password");
  EXPECT_EQ(shown_->currentField().text(), "not-it");
  EXPECT_EQ(panel_->password, "secret-1");

  Retype(shown_->currentField(), "secret-1");
  PressOn(shown_->submitButton());
  ASSERT_TRUE(WaitUntil([&] { return router_->current() == "/"; }, 30000)) << "the start gate shows";
  EXPECT_EQ(router_->depth(), 1u) << "every page below went too";
  EXPECT_EQ(panel_->password, "123456");
  EXPECT_FALSE(account_->signedIn());
  // The read itself has to succeed and find no token: a session cleared only in memory would fail
  // here.
  EXPECT_FALSE(RunSync(secure_->getString("auth_token")).value());
}

// Leaving by the back button must not touch the session, unlike a completed change.
TEST_P(ChangePasswordPageTest, TheBackButtonReturnsToThePageBelow) {
  PressOn(shown_->backButton());
  ASSERT_TRUE(WaitUntil([&] { return router_->current() == "/home"; }));
  EXPECT_TRUE(account_->signedIn());
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChangePasswordPageTest,
                         ::testing::Values(TestPanel::Kind::v2board, TestPanel::Kind::ppanel), [](const auto& info) {
                           return info.param == TestPanel::Kind::v2board ? "v2board" : "ppanel";
                         });

}  // namespace
}  // namespace zelk::app::pages
