// The sweep of stale update marks: a mark that stays is discarded by the sixth sweep that sees
// it, one stopped earlier leaves no age behind, and the timer runs only while a mark is set.
#include "app/actions/profiles/updating_action.h"

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/common/print/print.h"
#include "app/providers/app_state.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopFor;
using ui::testing::RunLoopUntil;

class UpdatingActionTest : public ::testing::Test {
 protected:
  void TearDown() override { UpdatingAction::SetSweepPeriod(UpdatingAction::kSweepInterval); }

  ui::store::Container container_;
  UpdatingAction& action() { return container_.notifier(updatingActionProvider); }
  UpdatingKeys& keys() { return container_.notifier(updatingKeysProvider); }
};

TEST_F(UpdatingActionTest, AMarkThatStaysIsDiscardedByTheSixthSweep) {
  action();
  const int64_t token = keys().start("geo_resource_GEOIP");
  keys().start("geo_resource_ASN");
  for (int sweep = 1; sweep <= 5; ++sweep) {
    action()._sweep();
    EXPECT_EQ(container_.read(updatingKeysProvider).size(), 2u) << "after sweep " << sweep;
  }
  EXPECT_EQ(action().staleAges().at("geo_resource_GEOIP"), 150s);
  // Stopped before the sixth sweep: its age goes with it.
  keys().stop("geo_resource_ASN", token + 1);
  EXPECT_FALSE(action().staleAges().contains("geo_resource_ASN"));
  std::vector<std::string> warnings;
  auto previous = ui::commonPrint().SetSink([&](ui::PrintLevel level, const std::string& line) {
    if (level == ui::PrintLevel::warning) warnings.push_back(line);
  });
  action()._sweep();
  ui::commonPrint().SetSink(std::move(previous));
  EXPECT_TRUE(container_.read(updatingKeysProvider).empty());
  EXPECT_TRUE(action().staleAges().empty());
  EXPECT_EQ(warnings, std::vector<std::string>{"discard stale updating state: geo_resource_GEOIP"});
  EXPECT_FALSE(action().sweeping()) << "no mark left: no timer";
}

TEST_F(UpdatingActionTest, TheTimerRunsOnlyWhileAMarkIsSetAndSweepsByItself) {
  UpdatingAction::SetSweepPeriod(10ms);
  action();
  EXPECT_FALSE(action().sweeping());
  const int64_t token = keys().start("geo_resource_MMDB");
  EXPECT_TRUE(action().sweeping());
  keys().stop("geo_resource_MMDB", token);
  EXPECT_FALSE(action().sweeping());
  EXPECT_TRUE(action().staleAges().empty());

  keys().start("geo_resource_MMDB");
  ASSERT_TRUE(RunLoopUntil([&] { return container_.read(updatingKeysProvider).empty(); }, 5s))
      << "six ticks discard the mark the core never ended";
  EXPECT_FALSE(action().sweeping());
  RunLoopFor(50ms);
  EXPECT_TRUE(action().staleAges().empty());
}

}  // namespace
}  // namespace zelk::app
