// The application-state holders that carry logic of their own.
#include <gtest/gtest.h>

#include "app/providers/app_state.h"

namespace zelk::app {
namespace {

using ui::store::Container;

// Counts the changes a holder announces.
template <class P>
struct Changes {
  // The listener captures this, so an object of this type has to stay where it was built. Because
  // count is declared before sub, it is zero before the listener exists and outlives the
  // subscription on destruction.
  Changes(Container& c, const P& p) : sub(c.listen(p, [this](const auto*, const auto&) { ++count; })) {}
  int count = 0;
  ui::store::Subscription sub;
};

TEST(AppStateTest, DelaysAreShownScaledAndAnUnchangedShownValueNotifiesNobody) {
  struct Case {
    std::optional<int64_t> reported, shown;
  };
  // The cases agree with 0.3 times the report, rounded: 1 gives 0.3 and shows 0, 2 gives 0.6 and
  // shows 1, 5 gives 1.5 and shows 2. Scaling -1 would round to 0, so a negative report has to
  // pass through unscaled.
  for (Case c : {Case{1, 0}, Case{2, 1}, Case{5, 2}, Case{-1, -1}, Case{std::nullopt, std::nullopt}, Case{0, 0}})
    EXPECT_EQ(ShownDelay(c.reported), c.shown);

  Container c;
  Changes changes(c, delayDataSourceProvider);
  auto& delays = c.notifier(delayDataSourceProvider);
  delays.setDelay({"HK", "https://t", 100});
  delays.setDelay({"HK", "https://t", 101});  // 30.3 and 30 are both shown as 30
  delays.setDelay({"JP", "https://t", std::nullopt});
  // The first HK delay counts once, the second changes nothing shown, and JP counts because its
  // key is new even though it has no value.
  EXPECT_EQ(changes.count, 2);
  EXPECT_EQ(c.read(delayDataSourceProvider).at("https://t").at("HK"), 30);
  EXPECT_EQ(c.read(delayDataSourceProvider).at("https://t").at("JP"), std::nullopt);
}

TEST(AppStateTest, PendingDelayTestsChangeOnlyWhenAKeyComesOrGoes) {
  Container c;
  Changes changes(c, pendingDelayTestsProvider);
  auto& pending = c.notifier(pendingDelayTestsProvider);
  // The holds on "a" run 1, 2, 1, 0 through this test, and listeners hear only the first acquire
  // and the last release. Releasing the unknown "b" and clearing an empty set are silent.
  pending.acquire({"a"});
  pending.acquire({"a"});
  EXPECT_EQ(changes.count, 1);
  pending.release({"a"});
  EXPECT_EQ(c.read(pendingDelayTestsProvider), std::set<std::string>{"a"});
  pending.release({"b"});
  EXPECT_EQ(changes.count, 1);
  pending.release({"a"});
  EXPECT_TRUE(c.read(pendingDelayTestsProvider).empty());
  EXPECT_EQ(changes.count, 2);
  pending.clear();
  EXPECT_EQ(changes.count, 2);
}

TEST(AppStateTest, UpdatingKeysCountTheirRunsAndEndWithTheLinkToTheCore) {
  Container c;
  auto& keys = c.notifier(updatingKeysProvider);
  // The status starts as disconnected, so it has to be connected first for the later disconnect to
  // be a real change.
  c.notifier(coreStatusProvider).setValue(CoreStatus::connected);
  auto first = keys.start("geo");
  auto second = keys.start("geo");
  auto other = keys.start("mmdb");
  // Two geo runs are open. If this token ended one of them, stopping first would end the other and
  // the key would already be gone at the next check.
  keys.stop("geo", other);  // a token of another key
  keys.stop("geo", first);
  EXPECT_TRUE(c.read(isUpdatingProvider("geo")));
  keys.stop("geo", second);
  EXPECT_FALSE(c.read(isUpdatingProvider("geo")));
  keys.start("geo");
  keys.stopKeys({"nothing"});
  // The mmdb run is still open, since its token was only offered under the geo key, and stopping
  // an unknown key removes nothing.
  EXPECT_EQ(c.read(updatingKeysProvider), (std::set<std::string>{"geo", "mmdb"}));
  c.notifier(coreStatusProvider).setValue(CoreStatus::disconnected);
  EXPECT_TRUE(c.read(updatingKeysProvider).empty());
}

TEST(AppStateTest, ProvidersReplaceKnownEntriesOnly) {
  Container c;
  auto& providers = c.notifier(providersProvider);
  providers.setValue({ExternalProvider{.name = "a", .count = 1}});
  providers.setProvider(ExternalProvider{.name = "b", .count = 2});
  providers.setProvider(std::nullopt);
  // Entries are matched by name: "b" was not appended, the empty value was ignored, and only "a"
  // goes from count 1 to 3.
  providers.setProvider(ExternalProvider{.name = "a", .count = 3});
  ASSERT_EQ(c.read(providersProvider).size(), 1u);
  EXPECT_EQ(c.read(providersProvider)[0].count, 3);
}

TEST(AppStateTest, ViewModeFollowsTheWidth) {
  struct Case {
    double width;
    ViewMode mode;
  };
  Container c;
  // Both limits belong to the narrower mode: 600 is still mobile and 840 still laptop. NaN
  // compares false with every limit, so it ends in the last mode, desktop.
  for (Case k : {Case{600, ViewMode::mobile}, Case{600.5, ViewMode::laptop}, Case{840, ViewMode::laptop},
                 Case{840.1, ViewMode::desktop}, Case{std::nan(""), ViewMode::desktop}}) {
    c.notifier(viewSizeProvider).setValue({k.width, 500});
    EXPECT_EQ(c.read(viewModeProvider), k.mode) << k.width;
    EXPECT_EQ(c.read(isMobileViewProvider), k.mode == ViewMode::mobile);
  }
}

TEST(AppStateTest, CheckIpNumCountsRequests) {
  Container c;
  c.notifier(checkIpNumProvider).add();
  c.notifier(checkIpNumProvider).add();
  EXPECT_EQ(c.read(checkIpNumProvider), 2);
  // With no overrides the holder builds its own value, whereas the start-up seeds make it
  // connecting.
  EXPECT_EQ(c.read(coreStatusProvider), CoreStatus::disconnected);
}

}  // namespace
}  // namespace zelk::app
