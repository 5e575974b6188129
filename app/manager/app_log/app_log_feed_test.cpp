#include "app/manager/app_log/app_log_feed.h"

#include <thread>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/providers/core_lists.h"
#include "app/state/global_state.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopFor;
using ui::testing::RunLoopUntil;

class AppLogFeedTest : public ::testing::Test {
 protected:
  void SetUp() override { globalState().attached = false; }
  void TearDown() override { globalState().attached = false; }
  std::vector<Log> Lines() {
    auto list = container_.read(logsProvider).list();
    return {list->begin(), list->end()};
  }
  ui::store::Container container_;
};

TEST_F(AppLogFeedTest, LinesJoinTheListMaskedAtTheirLevelOnceAttached) {
  AppLogFeed feed(container_);
  ui::commonPrint().log("before the attach");
  RunLoopFor(20ms);
  EXPECT_TRUE(Lines().empty());

  globalState().attached = true;
  ui::commonPrint().log("fetch https://example.com/a failed", ui::PrintLevel::warning);
  ui::commonPrint().log("second");
  EXPECT_TRUE(Lines().empty());  // a loop turn later, never inside the caller's step
  ASSERT_TRUE(RunLoopUntil([&] { return Lines().size() == 2; }, 5s));
  EXPECT_EQ(Lines()[0].payload, "[APP] fetch **** failed");
  EXPECT_EQ(Lines()[0].logLevel, LogLevel::warning);
  EXPECT_EQ(Lines()[1].payload, "[APP] second");
  EXPECT_EQ(Lines()[1].logLevel, LogLevel::info);
  EXPECT_FALSE(Lines()[1].dateTime.empty());

  // A line from a worker lands on the main loop; one that lands after a detach is dropped.
  std::thread([] { ui::commonPrint().log("from a worker", ui::PrintLevel::error); }).join();
  ASSERT_TRUE(RunLoopUntil([&] { return Lines().size() == 3; }, 5s));
  EXPECT_EQ(Lines()[2].logLevel, LogLevel::error);
  std::thread([] { ui::commonPrint().log("late"); }).join();
  globalState().attached = false;
  RunLoopFor(20ms);
  EXPECT_EQ(Lines().size(), 3u);
}

TEST_F(AppLogFeedTest, TheFormerSinkStillHearsEveryLineAndComesBackAfterTheFeed) {
  std::vector<std::string> heard;
  auto before = ui::commonPrint().SetSink([&](ui::PrintLevel, const std::string& text) { heard.push_back(text); });
  globalState().attached = true;
  {
    AppLogFeed feed(container_);
    ui::commonPrint().log("with the feed");
    // Lines still on their way when the feed goes are dropped.
    ui::commonPrint().log("on its way");
  }
  ui::commonPrint().log("after the feed");
  RunLoopFor(20ms);
  EXPECT_EQ(heard, (std::vector<std::string>{"with the feed", "on its way", "after the feed"}));
  EXPECT_TRUE(Lines().empty());
  ui::commonPrint().SetSink(before);
}

// A sink installed after the feed keeps its place when the feed goes: the feed's former sink,
// which that one may have outlived, never comes back over it.
TEST_F(AppLogFeedTest, ASinkInstalledAfterTheFeedKeepsItsPlace) {
  std::vector<std::string> later;
  auto original = ui::commonPrint().SetSink(
      [](ui::PrintLevel, const std::string&) { ADD_FAILURE() << "the former sink came back"; });
  auto feed = std::make_unique<AppLogFeed>(container_);
  ui::commonPrint().SetSink([&](ui::PrintLevel, const std::string& text) { later.push_back(text); });
  feed.reset();
  ui::commonPrint().log("after the feed");
  EXPECT_EQ(later, std::vector<std::string>{"after the feed"});
  ui::commonPrint().SetSink(original);
}

}  // namespace
}  // namespace zelk::app
