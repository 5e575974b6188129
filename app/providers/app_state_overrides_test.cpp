// The start-up seeds: all 19 in their order, the record's values, and the record's own lists.
#include "app/providers/app_state_overrides.h"

#include <gtest/gtest.h>

#include "app/providers/shell_state.h"

namespace zelk::app {
namespace {

// The record is given values unlike its struct's own defaults, version 3 instead of 0 and light
// instead of dark, so a seed that ignored the record would fail the reads further down.
TEST(AppStateOverridesTest, NineteenSeedsInOrderFromTheRecord) {
  AppState state;
  state.version = 3;
  state.brightness = Brightness::light;
  state.groups = {Group{.name = "Proxy"}};
  state.delayMap["https://t"]["HK"] = 30;
  auto overrides = buildAppStateOverrides(state);
  const std::vector<ui::store::NodeKey> order = {initProvider.Key(),
                                                 currentPageLabelProvider.Key(),
                                                 sortNumProvider.Key(),
                                                 viewSizeProvider.Key(),
                                                 sideWidthProvider.Key(),
                                                 delayDataSourceProvider.Key(),
                                                 groupsProvider.Key(),
                                                 systemBrightnessProvider.Key(),
                                                 runTimeProvider.Key(),
                                                 providersProvider.Key(),
                                                 localIpProvider.Key(),
                                                 requestsProvider.Key(),
                                                 versionProvider.Key(),
                                                 logsProvider.Key(),
                                                 trafficsProvider.Key(),
                                                 totalTrafficProvider.Key(),
                                                 authorizedTunEnableProvider.Key(),
                                                 systemUiOverlayStyleStateProvider.Key(),
                                                 coreStatusProvider.Key()};
  // A wrong size has to stop the test here, because the loop uses the positions of order to index
  // overrides.
  ASSERT_EQ(overrides.size(), order.size());
  // The position is printed on failure so that the misplaced seed can be looked up: 12, for
  // example, is the version.
  for (size_t i = 0; i < order.size(); ++i) EXPECT_TRUE(overrides[i].key == order[i]) << i;

  // The overrides are moved away here, so the key checks have to come first.
  ui::store::Container c(std::move(overrides));
  EXPECT_EQ(c.read(coreStatusProvider), CoreStatus::connecting);  // its own build says disconnected
  EXPECT_EQ(c.read(versionProvider), 3);
  EXPECT_EQ(c.read(systemBrightnessProvider), Brightness::light);
  EXPECT_EQ(c.read(groupsProvider).at(0).name, "Proxy");
  EXPECT_EQ(c.read(delayDataSourceProvider).at("https://t").at("HK"), 30);
  EXPECT_EQ(c.read(systemUiOverlayStyleStateProvider), SystemUiOverlayStyle{});
  // The three bounds come from the member initialisers of the record, so a seed has to carry the
  // list with its capacity and not just its items.
  EXPECT_EQ(c.read(logsProvider).maxLength(), Logs::kCapacity);
  EXPECT_EQ(c.read(requestsProvider).maxLength(), Requests::kCapacity);
  EXPECT_EQ(c.read(trafficsProvider).maxLength(), Traffics::kCapacity);

  // Both lists are empty until now and the record is not touched directly again. One log and one
  // traffic added through the holders must therefore show up as size 1 in the record itself.
  c.notifier(logsProvider).addLog(Log{LogLevel::info, "hello", ""});
  c.notifier(trafficsProvider).addTraffic(Traffic{.up = 1, .down = 2});
  EXPECT_EQ(state.logs.size(), 1u) << "the holder starts over the record's list";
  EXPECT_EQ(state.traffics.size(), 1u);
}

}  // namespace
}  // namespace zelk::app
