/*
 * Runs ApiSubscribe against a test panel, once as v2board and once as ppanel, to check its
 * results, its request sharing and its retries for a missing URL. Each test signs in through the
 * fixture, then compares the returned record with the requests the panel counted. Panel state is
 * changed under its mutex between calls to bring about a revoked token or an answer without a URL.
 */
#include "app/panel/api_subscribe.h"

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/l10n/l10n.h"
#include "app/panel/panel_fixture.h"

namespace zelk::app {
namespace {

using testing::HeaderOf;
using testing::PanelSessionTest;
using testing::TestPanel;
using ui::testing::RunSync;

class ApiSubscribeTest : public PanelSessionTest {
 protected:
  // Keeps three delays, as in the defaults, so the request counts below hold while the waits
  // shrink to 10 ms each.
  ApiSubscribe::Options Quick() {
    ApiSubscribe::Options o;
    o.urlRetryDelays = {std::chrono::milliseconds(10), std::chrono::milliseconds(10), std::chrono::milliseconds(10)};
    return o;
  }
  std::string Path(const char* v2, const char* pp) { return Ppanel() ? pp : v2; }
};

TEST_P(ApiSubscribeTest, SubscriptionAndUserOfTheSignedInUser) {
  ApiSubscribe subscribe(*api_, *session_, *davive_, Quick());
  const auto& l10n = AppLocalizations::of();
  // Before sign-in there is no token, so both reads fail with their own text before any request is
  // sent.
  auto none = RunSync(subscribe.fetchSubscribeInfo(false)).value();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), l10n.notLoggedInCannotGetSubscribe());
  EXPECT_EQ(RunSync(subscribe.fetchUserInfo()).value().error().Message(), l10n.notLoggedInCannotGetUserInfo());

  ASSERT_EQ(Login("user@example.com", "secret-1"), "<ok>");
  auto info = RunSync(subscribe.fetchSubscribeInfoResolvingUrl(false)).value();
  ASSERT_TRUE(info) << info.error().Message();
  const SubscribeInfo& s = info->data;
  EXPECT_EQ(s.u, 100);
  EXPECT_EQ(s.d, 200);
  EXPECT_EQ(s.transferEnable, 1000);
  EXPECT_EQ(s.plan.name, "Pro");
  EXPECT_EQ(s.expiredAt, 4102444800);
  if (Ppanel()) {
    // The active row (status 1), its URL built on the API host with the client path.
    EXPECT_EQ(s.subscribeUrl, "https://127.0.0.1/v1/client/subscribe?token=sub-tok&type=vorta");
    // The conversion hands back the chosen row, and the fetch passes it to DaviveHttp, which is
    // where this id comes from.
    EXPECT_EQ(davive_->lastUserSubscribeId(), 41);
  } else {
    EXPECT_EQ(s.subscribeUrl, panel_->entry() + "/s/sub-tok");
  }
  EXPECT_EQ(HeaderOf(panel_->lastTo(Path("/user/getSubscribe", "/user/subscribe")), "Authorization"), "tok-1");

  // Two readers at once share one request.
  size_t before = panel_->count("user/info");
  // Both tasks are started before the loop is run to completion, so the second finds the first
  // still under way and joins it; the count may rise by one only.
  auto a = ui::Start(subscribe.fetchUserInfo());
  auto b = ui::Start(subscribe.fetchUserInfo());
  ASSERT_TRUE(ui::testing::RunLoopUntil([&] { return a.IsDone() && b.IsDone(); }));
  ASSERT_TRUE(a.Value()) << a.Value().error().Message();
  EXPECT_EQ(a.Value()->data.email, "user@example.com");
  EXPECT_EQ(b.Value()->data, a.Value()->data);
  EXPECT_EQ(panel_->count("user/info"), before + 1);

  // A revoked token: the text says the session is gone, so the caller returns to sign-in.
  {
    std::lock_guard lock(panel_->mu);
    panel_->validToken = "other";
  }
  auto refused = RunSync(subscribe.fetchSubscribeInfo(true)).value();
  ASSERT_FALSE(refused);
  // The error has been through handleError by now, so this also checks that the session-invalid
  // meaning survives that step.
  EXPECT_TRUE(isSessionInvalidApiError(refused.error())) << refused.error().Message();
}

TEST_P(ApiSubscribeTest, ASubscriptionWithoutUrlIsAskedAgain) {
  ApiSubscribe subscribe(*api_, *session_, *davive_, Quick());
  ASSERT_EQ(Login("user@example.com", "secret-1"), "<ok>");
  const char* suffix = Ppanel() ? "/user/subscribe" : "/user/getSubscribe";
  {
    std::lock_guard lock(panel_->mu);
    // The first answer and the first retry come without a URL and the second retry has one, which
    // makes three requests.
    panel_->subscribeWithoutUrl = 2;
  }
  size_t before = panel_->count(suffix);
  auto info = RunSync(subscribe.fetchSubscribeInfoResolvingUrl(false)).value();
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->data.subscribeUrl.value_or("").empty());
  EXPECT_EQ(panel_->count(suffix), before + 3);
  {
    std::lock_guard lock(panel_->mu);
    // More than the four requests one call can make, so no retry ever gets a URL.
    panel_->subscribeWithoutUrl = 10;
  }
  before = panel_->count(suffix);
  info = RunSync(subscribe.fetchSubscribeInfoResolvingUrl(false)).value();
  // Running out of retries is still a success, with an empty URL.
  ASSERT_TRUE(info);
  EXPECT_EQ(info->data.subscribeUrl.value_or(""), "");
  EXPECT_EQ(panel_->count(suffix), before + 4);  // the first and three more, then the last answer
}

// Every TEST_P runs once per panel kind. The lambda names the runs, so a failure shows as
// BothPanels/ApiSubscribeTest with the test's name and the kind; gtest wants these names unique
// and free of special characters.
INSTANTIATE_TEST_SUITE_P(BothPanels, ApiSubscribeTest,
                         ::testing::Values(TestPanel::Kind::v2board, TestPanel::Kind::ppanel), [](const auto& info) {
                           return info.param == TestPanel::Kind::v2board ? "v2board" : "ppanel";
                         });

}  // namespace
}  // namespace zelk::app
