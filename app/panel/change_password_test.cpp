/*
 * Runs the password change against a test panel of either kind: signed out, with a wrong current
 * password, then with the right one. The steps build on each other, since the login must precede
 * the wrong attempt and the final request count covers the whole sequence.
 */
#include "app/panel/change_password.h"

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/l10n/l10n.h"
#include "app/panel/panel_fixture.h"

namespace zelk::app {
namespace {

using testing::PanelSessionTest;
using testing::TestPanel;
using ui::testing::RunSync;

class ChangePasswordTest : public PanelSessionTest {};

TEST_P(ChangePasswordTest, OnlyTheRightCurrentPasswordChangesIt) {
  auto signedOut = RunSync(changePassword(*api_, "secret-1", "secret-2")).value();
  ASSERT_FALSE(signedOut);
  EXPECT_EQ(signedOut.error().Message(), AppLocalizations::of().notLoggedInCannotChangePassword());
  ASSERT_EQ(Login("user@example.com", "secret-1"), "<ok>");

  auto wrong = RunSync(changePassword(*api_, "not-it", "secret-2")).value();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "The old password is wrong");
  // A refused change must leave the panel's stored password as it was.
  EXPECT_EQ(panel_->password, "secret-1");
  {
    // Only the body decides: ppanel's "data": true under a 400 is a success.
    std::lock_guard lock(panel_->mu);
    // The panel's server may read this while serving, so it is set under the panel's lock, which
    // is released before the next request.
    panel_->passwordChangeStatus = Ppanel() ? 400 : 200;
  }
  auto done = RunSync(changePassword(*api_, "secret-1", "secret-2")).value();
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(panel_->password, "secret-2");
  const std::string path = Ppanel() ? "/v1/public/user/changePassword" : "/api/v1/user/changePassword";
  // Two requests are the wrong attempt and the successful one. The signed-out call failed before
  // sending, and a replay would raise the count.
  EXPECT_EQ(panel_->count(path), 2u) << "a change is never replayed";
  EXPECT_NE(testing::BodyOf(panel_->lastTo(path)).find(R"("old_password":"secret-1")"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(BothPanels, ChangePasswordTest,
                         ::testing::Values(TestPanel::Kind::v2board, TestPanel::Kind::ppanel), [](const auto& info) {
                           return info.param == TestPanel::Kind::v2board ? "v2board" : "ppanel";
                         });

}  // namespace
}  // namespace zelk::app
