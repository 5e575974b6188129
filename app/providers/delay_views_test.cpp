// The delay and pending flag of a proxy card, through nested groups.
#include <gtest/gtest.h>

#include "app/compute/group_compute.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/database_providers.h"
#include "app/providers/delay_views.h"
#include "app/providers/group_testing.h"

namespace zelk::app {
namespace {

using ui::store::Container;

// The two URLs differ so that each expectation shows which one a view looked under: kGroupUrl
// belongs to the group U, kUserUrl is the test URL of the app settings.
constexpr const char* kGroupUrl = "https://group.test/204";
constexpr const char* kUserUrl = "https://user.test/204";

// A Selector S whose selection is the URL-test group U; U's kernel choice is P, its URL T.
class DelayViewsTest : public ::testing::Test {
 protected:
  // The kernel reports Q as S's choice while the profile remembers U. S is a Selector, so the
  // remembered U wins and the path runs S, U, P. A path that followed the kernel's choice would
  // end at Q and fail the tests below.
  DelayViewsTest() {
    Profile p;
    p.id = 1;
    p.selectedMap = {{"S", "U"}};
    store_ = std::make_unique<Container>(std::vector<ui::store::Override>{
        ui::store::OverrideWithValue(profilesProvider, std::vector<Profile>{p}),
        ui::store::OverrideWithValue(currentProfileIdProvider, std::optional<int64_t>(1))});
    store_->notifier(appSettingProvider).update([](const AppSettingProps& s) {
      return CopyWith(s, [](AppSettingProps& a) { a.testUrl = kUserUrl; });
    });
    store_->notifier(groupsProvider)
        .setValue({TestGroup("S", {"U", "Q"}, GroupType::Selector, "Q"),
                   TestGroup("U", {"P", "Q"}, GroupType::URLTest, "P", kGroupUrl)});
  }
  // Records one measurement as a new map handed to the notifier, so that the views derived from it
  // are worked out again. The entry for a URL is created on first use, and other URLs and proxies
  // keep their values.
  void Store(const std::string& url, const std::string& proxy, std::optional<int64_t> value) {
    store_->notifier(delayDataSourceProvider).update([&](const DelayMap& m) {
      DelayMap next = m;
      next[url][proxy] = value;
      return next;
    });
  }
  std::unique_ptr<Container> store_;
};

TEST_F(DelayViewsTest, AGroupShowsTheDelayOfWhereItsSelectionLeadsUnderTheLastGroupsUrl) {
  // Nothing is measured yet, and an absent delay reads as nullopt rather than as a number.
  EXPECT_EQ(store_->read(delayProvider({"S", std::nullopt})), std::nullopt);
  Store(kUserUrl, "P", 120);
  EXPECT_EQ(store_->read(delayProvider({"S", std::nullopt})), std::nullopt);  // P is measured under U's URL
  Store(kGroupUrl, "P", 45);
  EXPECT_EQ(store_->read(delayProvider({"S", std::nullopt})), 45);
  // Q is asked for directly, not through U, so it falls under the settings' URL, where only P has
  // a delay so far.
  EXPECT_EQ(store_->read(delayProvider({"Q", std::nullopt})), std::nullopt);
  // A stored -1 comes out of the view unchanged and stays distinct from nullopt.
  Store(kUserUrl, "Q", -1);
  EXPECT_EQ(store_->read(delayProvider({"Q", std::nullopt})), -1);
  Store("https://given.test", "Q", 9);
  // A URL given with the key goes before the settings' URL, so the result is 9 and not -1. The
  // spaces around it are ignored.
  EXPECT_EQ(store_->read(delayProvider({"Q", " https://given.test "})), 9);
}

TEST_F(DelayViewsTest, ADelayOfAnotherProxyOrUrlIsNoNewsToAView) {
  Store(kGroupUrl, "P", 45);
  int changes = 0;
  // S already shows 45 here, and listening does not report that first value, so the count starts
  // at 0.
  auto sub = store_->listen(delayProvider({"S", std::nullopt}), [&](const auto*, const auto&) { ++changes; });
  // These three writes each change the map or rewrite it, but not what S shows: another proxy,
  // another URL, and the same 45 again.
  Store(kGroupUrl, "Q", 80);
  Store(kUserUrl, "P", 300);
  Store(kGroupUrl, "P", 45);
  EXPECT_EQ(changes, 0);
  Store(kGroupUrl, "P", 50);
  EXPECT_EQ(changes, 1);
}

TEST_F(DelayViewsTest, PendingFollowsTheKeyOfTheResolvedProxyOnly) {
  auto& pending = store_->notifier(pendingDelayTestsProvider);
  int changes = 0;
  auto sub =
      store_->listen(delayTestPendingProvider({"S", std::nullopt}), [&](const auto*, const auto&) { ++changes; });
  // Neither key is the pair S resolves to: the first has the group's own name, the second has P
  // under the wrong URL.
  pending.acquire({delayTestKey(kUserUrl, "S"), delayTestKey(kUserUrl, "P")});
  EXPECT_FALSE(store_->read(delayTestPendingProvider({"S", std::nullopt})));
  EXPECT_EQ(changes, 0);
  pending.acquire({delayTestKey(kGroupUrl, "P")});
  EXPECT_TRUE(store_->read(delayTestPendingProvider({"S", std::nullopt})));
  // The same key is reached without a group when the proxy and the URL are given outright.
  EXPECT_TRUE(store_->read(delayTestPendingProvider({"P", kGroupUrl})));
  pending.release({delayTestKey(kGroupUrl, "P")});
  EXPECT_FALSE(store_->read(delayTestPendingProvider({"S", std::nullopt})));
  // One change for the acquire of P's key under the group URL and one for its release.
  EXPECT_EQ(changes, 2);
}

}  // namespace
}  // namespace zelk::app
