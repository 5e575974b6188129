// The per-page families end with their page and start empty again; the loading flags follow
// the process's indicators, each shown at least a second.
#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/providers/loading_flags.h"
#include "app/providers/page_families.h"
#include "app/state/loading/loading.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopFor;
using ui::testing::RunLoopUntil;

TEST(PageFamiliesTest, AMemberLivesWhileItsPageListensAndComesBackEmpty) {
  ui::store::Container c;
  {
    // These two listeners keep the auto-disposed members alive; leaving the inner scope drops
    // both.
    auto page = c.listen(itemsProvider("excludedSsids"), [](const auto*, const auto&) {});
    auto search = c.listen(queryProvider(QueryTag::proxies), [](const auto*, const auto&) {});
    c.notifier(itemsProvider("excludedSsids")).setValue({ItemValue("home"), ItemValue(int64_t{7})});
    c.notifier(queryProvider(QueryTag::proxies)).setValue("hk");
    // Gives a disposal the chance to run, so the values read below survived because of the
    // listeners.
    RunLoopFor(50ms);
    EXPECT_EQ(c.read(itemsProvider("excludedSsids")).size(), 2u);
    EXPECT_TRUE(c.read(itemsProvider("excludedSsids")).contains(ItemValue("home")));
    EXPECT_TRUE(c.read(itemsProvider("rules")).empty()) << "each key has its own member";
    EXPECT_EQ(c.read(queryProvider(QueryTag::proxies)), "hk");
  }
  // A member may outlive its last listener briefly, so the loop runs until it is gone; the next
  // line does the checking.
  RunLoopUntil([&] { return !c.exists(itemsProvider("excludedSsids")); }, 2s);
  EXPECT_FALSE(c.exists(itemsProvider("excludedSsids")));
  EXPECT_FALSE(c.exists(queryProvider(QueryTag::proxies)));
  // Reading the key again builds a new member, which starts from the empty set of Build.
  EXPECT_TRUE(c.read(itemsProvider("excludedSsids")).empty());
  EXPECT_EQ(c.read(queryProvider(QueryTag::proxies)), "");
}

TEST(PageFamiliesTest, ABuilderThatGivesNoneKeepsTheSelection) {
  ui::store::Container c;
  // Keeps the member alive, so that the reference taken below stays valid to the end of the test.
  auto page = c.listen(selectedItemProvider("scripts"), [](const auto*, const auto&) {});
  auto& selected = c.notifier(selectedItemProvider("scripts"));
  selected.update([](const SelectedItem::Selection&) { return ItemValue(int64_t{42}); });
  selected.update([](const SelectedItem::Selection&) { return SelectedItem::Selection(); });
  EXPECT_EQ(c.read(selectedItemProvider("scripts")), ItemValue(int64_t{42}));
  selected.setValue(std::nullopt);
  EXPECT_EQ(c.read(selectedItemProvider("scripts")), std::nullopt);
}

// Timeline: start at 0 ms, stop at 300, start again at 700, check at 1400, stop at 1750.
TEST(LoadingFlagTest, AShortRunStaysVisibleASecondAndANewStartKeepsIt) {
  ui::store::Container c;
  std::vector<bool> seen;
  auto sub = c.listen(loadingProvider(LoadingTag::proxies), [&](const bool*, const bool& v) { seen.push_back(v); });
  auto& flag = c.notifier(loadingProvider(LoadingTag::proxies));
  flag.start();
  EXPECT_TRUE(c.read(loadingProvider(LoadingTag::proxies)));
  RunLoopFor(300ms);
  flag.stop();
  RunLoopFor(400ms);
  EXPECT_TRUE(c.read(loadingProvider(LoadingTag::proxies))) << "700 ms of the second are left";
  flag.start();  // a new run within the rest of the second
  // This runs to 1400 ms, past the end of the first start's second at 1000, where the earlier stop
  // would have cleared the flag had the new start not kept it.
  RunLoopFor(700ms);
  EXPECT_TRUE(c.read(loadingProvider(LoadingTag::proxies)));
  // A single true means the flag never flickered to false between the two runs.
  EXPECT_EQ(seen, std::vector<bool>{true});
  // 700 + 350 = 1050 ms since the second start, so no minimum time is left to wait for.
  RunLoopFor(350ms);
  flag.stop();  // more than a second after the last start: at once
  EXPECT_FALSE(c.read(loadingProvider(LoadingTag::proxies)));
  EXPECT_FALSE(c.read(loadingProvider(LoadingTag::batteryOptimization)));
}

TEST(LoadingFlagTest, TheFlagFollowsTheIndicatorThatLoadingRunDrives) {
  ui::store::Container c;
  // Started before the container first reads the flag, so the true below must come from building
  // it, not from a change it heard.
  Loading::instance().start("batteryOptimization");
  EXPECT_TRUE(c.read(loadingProvider(LoadingTag::batteryOptimization))) << "built from the indicator";
  Loading::instance().stop("batteryOptimization");
  // The flag may stay up for the rest of its second after the stop, hence the wait of up to 3 s.
  EXPECT_TRUE(RunLoopUntil([&] { return !c.read(loadingProvider(LoadingTag::batteryOptimization)); }, 3s));
}

}  // namespace
}  // namespace zelk::app
