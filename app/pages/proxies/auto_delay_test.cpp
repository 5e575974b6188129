// The delay test after a subscription load, against the real core with local peers: it waits
// for the core to be up and for nothing to be pending, tests the testable members of the
// selected group once (the dead node stored as failed), and never again for its owner; a run
// that gave up leaves the next load to try; an inactive subscription tests nothing.
#include "app/pages/proxies/auto_delay.h"

#include <gtest/gtest.h>

#include "app/pages/proxies/proxies_view_testing.h"
#include "app/providers/delay_views.h"
#include "app/providers/subscription_status.h"

namespace zelk::app::pages {
namespace {

using namespace std::chrono_literals;
using app::testing::ProxyPeer, app::testing::Pump, app::testing::WaitUntil;

class AutoDelayTestTest : public app::testing::ProxiesViewTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    StartCore("auto_delay",
              {{"HK 01", hk_.port()},
               {"JP 02", jp_.port()},
               {"Dead 03", app::testing::UnusedLoopbackPort()},
               {"Other 04", other_.port()}},
              {"{name: Proxy, type: select, proxies: [HK 01, JP 02, Dead 03, Other]}",
               "{name: Other, type: select, proxies: [Other 04]}"});
    if (HasFatalFailure()) return;
    store_->notifier(subscriptionStatusProvider).setValue({true, std::nullopt});
    store_->notifier(initProvider).setValue(false);
  }
  std::unique_ptr<AutoDelayTest> Make(ui::Duration readyLimit = 25s) {
    return std::make_unique<AutoDelayTest>(*store_, AutoDelayTestLinks{.valid = [] { return true; },
                                                                       .signedIn = [this] { return signed_in_; },
                                                                       .loading = [this] { return loading_; },
                                                                       .readyLimit = readyLimit});
  }
  void Ready() {
    store_->notifier(initProvider).setValue(true);
    store_->notifier(coreStatusProvider).setValue(CoreStatus::connected);
  }
  size_t Probes() { return hk_.Seen("generate_204") + jp_.Seen("generate_204") + other_.Seen("generate_204"); }
  std::optional<int64_t> Delay(const std::string& name) {
    return store_->read(delayProvider(DelayViewKey{name, std::nullopt}));
  }

  ProxyPeer hk_, jp_, other_;
  bool signed_in_ = true, loading_ = false;
};

TEST_F(AutoDelayTestTest, WaitsForTheCoreThenTestsTheSelectedGroupOnce) {
  auto test = Make();
  loading_ = true;
  test->queue();
  EXPECT_TRUE(test->running());
  Pump(300);
  Ready();
  Pump(800);
  EXPECT_EQ(Probes(), 0u) << "not while a load is in progress";
  loading_ = false;
  ASSERT_TRUE(WaitUntil([&] { return test->done(); }, 40000));
  EXPECT_FALSE(test->running());
  EXPECT_EQ(hk_.Seen("generate_204"), 1u);
  EXPECT_EQ(jp_.Seen("generate_204"), 1u);
  EXPECT_EQ(other_.Seen("generate_204"), 0u) << "a member that is a group is not tested";
  EXPECT_GT(Delay("HK 01").value_or(0), 0);
  EXPECT_EQ(Delay("Dead 03"), -1);

  // Done for good: a later load tests nothing.
  test->queue();
  EXPECT_FALSE(test->running());
  Pump(300);
  EXPECT_EQ(Probes(), 2u);
}

TEST_F(AutoDelayTestTest, TheStoredCurrentGroupIsTested) {
  Ok(Db().profilesDao().setAll({[&] {
    Profile p = *store_->read(currentProfileProvider);
    p.currentGroupName = "Other";
    return p;
  }()}));
  ASSERT_TRUE(WaitUntil([&] { return store_->read(currentProfileProvider)->currentGroupName == "Other"; }));
  Ready();
  auto test = Make();
  test->queue();
  ASSERT_TRUE(WaitUntil([&] { return test->done(); }, 40000));
  EXPECT_EQ(other_.Seen("generate_204"), 1u);
  EXPECT_EQ(hk_.Seen("generate_204"), 0u);
}

TEST_F(AutoDelayTestTest, AGivenUpRunLeavesTheNextLoadToTryAndNothingRunsWithoutAnActivePlan) {
  auto test = Make(300ms);
  test->queue();
  // Three attempts of 300 ms and two gaps of 800 ms, the core never up.
  ASSERT_TRUE(WaitUntil([&] { return !test->running(); }, 10000));
  EXPECT_FALSE(test->done());
  EXPECT_EQ(Probes(), 0u);

  store_->notifier(subscriptionStatusProvider).setValue({false, "expired"});
  Ready();
  test->queue();
  EXPECT_FALSE(test->running()) << "ends at once";
  Pump(300);
  EXPECT_EQ(Probes(), 0u);

  store_->notifier(subscriptionStatusProvider).setValue({true, std::nullopt});
  signed_in_ = false;
  test->queue();
  ASSERT_TRUE(WaitUntil([&] { return !test->running(); }));
  EXPECT_EQ(Probes(), 0u) << "no token, no test";
  signed_in_ = true;
  test->queue();
  ASSERT_TRUE(WaitUntil([&] { return test->done(); }, 40000));
  EXPECT_EQ(Probes(), 2u);
}

}  // namespace
}  // namespace zelk::app::pages
