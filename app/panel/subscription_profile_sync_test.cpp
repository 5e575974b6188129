/*
 * Runs the subscription sync end to end against a local test panel, and checks its candidate URL
 * list separately. The fixture gives the sync three links (download, persist, read back) that
 * share applied_, so the test can count what was applied and the sync can find the last stored
 * URL. The main test is one sequence: each step relies on the sign-in, panel settings and stored
 * profile left by earlier ones.
 */
#include "app/panel/subscription_profile_sync.h"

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

// The v2board road from sign-in to an applied subscription profile. Downloads are real HTTP
// requests with the service's subscription User-Agent; the check stands in for the core's
// (it refuses a document without proxies), the store is a list.
class SubscriptionSyncTest : public PanelSessionTest {
 protected:
  void SetUp() override {
    PanelSessionTest::SetUp();
    subscribe_ = std::make_unique<ApiSubscribe>(*api_, *session_, *davive_);
    SubscriptionSyncLinks links;
    // A coroutine lambda reaches its captured this through the closure object, so the closure must
    // outlive a suspended download. p is taken by value and lives in the coroutine's frame across
    // the co_await.
    links.download = [this](Profile p) -> ui::Task<ui::Result<Profile>> {
      HttpRequest r;
      r.url = p.url;
      r.SetHeader("User-Agent", config_->current() ? config_->current()->subscribeUa : "");
      auto reply = co_await http_.send(std::move(r));
      if (!reply) co_return ui::Fail(std::move(reply.error()));
      if (reply->statusCode != 200) co_return ui::Fail(ui::Error::State("HTTP " + std::to_string(reply->statusCode)));
      // Only the key is looked for, so "proxies: []" passes.
      if (reply->body.find("proxies:") == std::string::npos)
        co_return ui::Fail(ui::Error::Format("the core refused: no proxies"));
      p.label = "from " + p.url;
      co_return p;
    };
    links.persistAndApply = [this](Profile p) -> ui::Task<ui::Result<void>> {
      applied_.push_back(p);
      co_return ui::Result<void>{};
    };
    links.storedSubscriptionProfile = [this]() -> std::optional<Profile> {
      if (applied_.empty()) return std::nullopt;
      return applied_.back();
    };
    sync_ = std::make_unique<SubscriptionProfileSync>(*api_, *session_, *subscribe_, *davive_, std::move(links));
  }
  void TearDown() override {
    // Released in reverse order of creation, before the base fixture, because sync_ was built from
    // *subscribe_ and both from the base's objects.
    sync_.reset();
    subscribe_.reset();
    PanelSessionTest::TearDown();
  }
  // Returns a value, so ASSERT_* can't be used here; a failed run is recorded and yields a default
  // outcome.
  SubscriptionSyncOutcome Sync() {
    auto r = RunSync(sync_->importOrUpdateNodesWithFallback(), std::chrono::seconds(60)).value();
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : SubscriptionSyncOutcome{};
  }

  HttpClient http_;
  std::unique_ptr<ApiSubscribe> subscribe_;
  std::unique_ptr<SubscriptionProfileSync> sync_;
  std::vector<Profile> applied_;
};

TEST_P(SubscriptionSyncTest, TheSubscriptionIsDownloadedCheckedStoredAndApplied) {
  auto signedOut = RunSync(sync_->importOrUpdateNodes()).value();
  ASSERT_FALSE(signedOut);
  EXPECT_EQ(signedOut.error().Message(), AppLocalizations::of().notLoggedInCannotGetSubscribe());
  ASSERT_EQ(Login("user@example.com", "secret-1"), "<ok>");

  auto outcome = Sync();
  ASSERT_TRUE(outcome.profile) << outcome.errorMessage.value_or("");
  EXPECT_FALSE(outcome.usedLocalFallback);
  EXPECT_EQ(outcome.profile->id, 999999);
  EXPECT_EQ(outcome.profile->url, panel_->entry() + "/s/sub-tok");
  ASSERT_EQ(applied_.size(), 1u);
  EXPECT_EQ(HeaderOf(panel_->lastTo("/s/sub-tok"), "User-Agent"), "zelk-test");

  // A document the core refuses: nothing new is applied, the stored profile stays.
  {
    // The panel answers under the same mutex, so the block must end before Sync(), or its requests
    // would wait on this lock.
    std::lock_guard lock(panel_->mu);
    panel_->document = "not a profile";
  }
  outcome = Sync();
  EXPECT_FALSE(outcome.profile);
  // The refusal arrives inside a successful outcome, not as a failed result, which Sync() would
  // report.
  EXPECT_NE(outcome.errorMessage.value_or("").find("the core refused"), std::string::npos)
      << outcome.errorMessage.value_or("");
  EXPECT_EQ(applied_.size(), 1u);

  // The panel fails the subscription info: the stored link is downloaded again.
  {
    std::lock_guard lock(panel_->mu);
    panel_->document = "proxies: []\n";
    panel_->subscribeStatus = 500;
  }
  outcome = Sync();
  ASSERT_TRUE(outcome.profile) << outcome.errorMessage.value_or("");
  EXPECT_TRUE(outcome.usedLocalFallback);
  EXPECT_EQ(applied_.size(), 2u);

  // A revoked session goes back to the caller, which returns to sign-in.
  {
    std::lock_guard lock(panel_->mu);
    // The panel checks subscribeStatus before the token, so a leftover 500 would hide the 403 this
    // step needs.
    panel_->subscribeStatus = 200;
    panel_->validToken = "revoked";
  }
  // Bypasses Sync(), which expects success. Unlike the 500 above, this must fail although a stored
  // profile exists.
  auto lost = RunSync(sync_->importOrUpdateNodesWithFallback()).value();
  ASSERT_FALSE(lost);
  EXPECT_TRUE(isSessionInvalidApiError(lost.error()));
}

INSTANTIATE_TEST_SUITE_P(V2board, SubscriptionSyncTest, ::testing::Values(TestPanel::Kind::v2board),
                         [](const auto&) { return std::string("v2board"); });

TEST(SubscriptionCandidates, PrimaryAlternatesThenSavedEachOnce) {
  // Trimmed, the primary a comes first, then b; the repeated a, the blank entry and the equal
  // saved URL add nothing.
  EXPECT_EQ(SubscriptionProfileSync::candidateSubscribeUrls({" https://b/s ", "https://a/s", ""}, " https://a/s",
                                                            std::string("https://a/s")),
            (std::vector<std::string>{"https://a/s", "https://b/s"}));
  EXPECT_EQ(SubscriptionProfileSync::candidateSubscribeUrls({}, "", std::string("https://saved/s")),
            (std::vector<std::string>{"https://saved/s"}));
  // A primary of one space trims to nothing, so no candidate remains.
  EXPECT_TRUE(SubscriptionProfileSync::candidateSubscribeUrls({}, " ", std::nullopt).empty());
}

}  // namespace
}  // namespace zelk::app
