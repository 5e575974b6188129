// The public-address detection over a lookup the test answers by hand: one check per burst,
// only the newest check writes, a stopped proxy with a known answer needs no new check, and
// a missing answer shows as a failure only after the delay.
#include "app/providers/network_detection.h"

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/providers/app_state.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopFor;
using ui::testing::RunLoopUntil;

// Every lookup waits for the test's answer.
struct ManualLookup {
  std::vector<std::shared_ptr<CancelToken>> tokens;
  std::vector<ui::Completer<Request::IpCheckResult>> answers;

  ui::Task<Request::IpCheckResult> Lookup(std::shared_ptr<CancelToken> token) {
    tokens.push_back(token);
    answers.emplace_back();
    auto answer = answers.back().future();
    co_return co_await std::move(answer);
  }
  void Answer(size_t i, std::optional<IpInfo> info) {
    answers.at(i).Complete(Request::IpCheckResult{.data = std::move(info)});
  }
};

const IpInfo kFirst{"203.0.113.7", "JP"};
const IpInfo kSecond{"198.51.100.9", "SG"};

class NetworkDetectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NetworkDetection::SetLinks({.checkIp = [this](std::shared_ptr<CancelToken> t) { return lookup_.Lookup(t); }});
    store_ = std::make_unique<ui::store::Container>();
    store_->notifier(initProvider).setValue(true);
  }
  void TearDown() override {
    store_.reset();
    NetworkDetection::SetLinks({});
  }
  NetworkDetection& detection() { return store_->notifier(networkDetectionProvider); }
  const NetworkDetectionState& state() { return store_->read(networkDetectionProvider); }
  // Starts a check and waits until it asked the lookup.
  void Check() {
    const size_t before = lookup_.tokens.size();
    detection().startCheck();
    ASSERT_TRUE(RunLoopUntil([&] { return lookup_.tokens.size() == before + 1; }, 5s));
  }
  bool Settled(const std::optional<IpInfo>& info) {
    return RunLoopUntil([&] { return !state().isLoading && state().ipInfo == info; }, 5s);
  }

  ManualLookup lookup_;
  std::unique_ptr<ui::store::Container> store_;
};

TEST_F(NetworkDetectionTest, ABurstOfStartsRunsOneCheckAndItsAnswerIsShown) {
  EXPECT_EQ(state(), (NetworkDetectionState{.isLoading = true, .ipInfo = std::nullopt}));
  detection().startCheck();
  RunLoopFor(100ms);
  Check();
  RunLoopFor(NetworkDetection::kDebounce + 100ms);
  EXPECT_EQ(lookup_.tokens.size(), 1u);
  lookup_.Answer(0, kFirst);
  EXPECT_TRUE(Settled(kFirst));
}

TEST_F(NetworkDetectionTest, AnAnswerThatArrivesAfterANewerCheckBeganIsDropped) {
  Check();
  store_->notifier(runTimeProvider).setValue(1000);  // running: the second check is not skipped
  Check();
  EXPECT_TRUE(lookup_.tokens[0]->isCancelled());
  EXPECT_FALSE(lookup_.tokens[1]->isCancelled());
  lookup_.Answer(0, kFirst);
  RunLoopFor(50ms);
  EXPECT_TRUE(state().isLoading);
  EXPECT_EQ(state().ipInfo, std::nullopt);
  lookup_.Answer(1, kSecond);
  EXPECT_TRUE(Settled(kSecond));
}

TEST_F(NetworkDetectionTest, AStoppedProxyWithAKnownAnswerIsNotCheckedAgainUntilItRuns) {
  Check();
  lookup_.Answer(0, kFirst);
  ASSERT_TRUE(Settled(kFirst));
  detection().startCheck();
  RunLoopFor(NetworkDetection::kDebounce + 200ms);
  EXPECT_EQ(lookup_.tokens.size(), 1u) << "stopped then and now, with an answer: skipped";
  EXPECT_EQ(state().ipInfo, kFirst);

  store_->notifier(runTimeProvider).setValue(1);
  Check();  // the first check after a start runs
  lookup_.Answer(1, kSecond);
  ASSERT_TRUE(Settled(kSecond));
  store_->notifier(runTimeProvider).setValue(std::nullopt);
  Check();  // stopped now, but the last check ran while running
}

TEST_F(NetworkDetectionTest, NoAnswerShowsTheFailureAfterTheDelayUnlessANewCheckBegan) {
  Check();
  lookup_.Answer(0, std::nullopt);
  RunLoopFor(NetworkDetection::kFailureDelay / 2);
  EXPECT_TRUE(state().isLoading) << "the failure waits";
  EXPECT_TRUE(Settled(std::nullopt));

  Check();
  lookup_.Answer(1, std::nullopt);
  RunLoopFor(NetworkDetection::kFailureDelay / 2);
  Check();  // a newer check ends the pending failure display
  RunLoopFor(NetworkDetection::kFailureDelay);
  EXPECT_TRUE(state().isLoading);
  lookup_.Answer(2, kFirst);
  EXPECT_TRUE(Settled(kFirst));
}

TEST_F(NetworkDetectionTest, NothingIsCheckedBeforeInitAndTheEndCancelsTheRunningCheck) {
  store_->notifier(initProvider).setValue(false);
  detection().startCheck();
  RunLoopFor(NetworkDetection::kDebounce + 200ms);
  EXPECT_TRUE(lookup_.tokens.empty());
  store_->notifier(initProvider).setValue(true);
  Check();
  auto token = lookup_.tokens[0];
  store_.reset();
  EXPECT_TRUE(token->isCancelled());
}

TEST(IpCheckResultText, NamesTypeDataAndMessage) {
  EXPECT_EQ(IpCheckResultText({.data = kFirst}),
            "Result(type: ResultType.success, data: IpInfo(ip: 203.0.113.7, countryCode: JP), message: )");
  EXPECT_EQ(IpCheckResultText({.type = ResultType::error, .message = "cancelled"}),
            "Result(type: ResultType.error, data: null, message: cancelled)");
}

}  // namespace
}  // namespace zelk::app
