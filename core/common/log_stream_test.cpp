/*
 * Tests of a log stream against the process-wide kernel log: a case sets a level, starts the
 * fixture's stream, logs events and looks at what reached the sink. The sink runs on the
 * forwarder's thread, so the received payloads sit behind a mutex, and the cases wait for an
 * expected payload before they count others. That an event was not forwarded is shown by a later
 * one that arrived, or by a short sleep.
 */
#include "core/common/log_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zelk::core {
namespace {

using namespace std::chrono_literals;

// The events a stream forwarded, in order.
struct Received {
  void Add(const log::Event& e) {
    std::lock_guard lock(mu);
    events.push_back(e.Payload);
    cv.notify_all();
  }
  // Waits until `payload` arrived (or 2 s passed); true when it did.
  bool WaitFor(const std::string& payload) {
    std::unique_lock lock(mu);
    // The predicate is tested before the first wait, so a payload that arrived earlier returns at
    // once.
    return cv.wait_for(lock, 2s, [&] { return std::find(events.begin(), events.end(), payload) != events.end(); });
  }
  size_t Count(const std::string& payload) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count(events.begin(), events.end(), payload));
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
};

struct LogStreamTest : ::testing::Test {
  // The level belongs to the whole process, so a case starts from Info and leaves Info behind,
  // whatever it set.
  void SetUp() override { log::SetLevel(log::LogLevel::Info); }
  void TearDown() override { log::SetLevel(log::LogLevel::Info); }
  Received got;
  LogStream stream{[this](const log::Event& e) { got.Add(e); }};
};

TEST_F(LogStreamTest, StartedTwiceForwardsEachEventOnce) {
  stream.Start();
  stream.Start();
  log::Log(log::LogLevel::Warning, "once");
  ASSERT_TRUE(got.WaitFor("once"));
  log::Log(log::LogLevel::Warning, "fence");  // after it, a second copy of "once" would be in
  ASSERT_TRUE(got.WaitFor("fence"));
  EXPECT_EQ(got.Count("once"), 1u);
}

TEST_F(LogStreamTest, EventsBelowTheCurrentLevelAreSkippedAndALevelChangeAppliesAtOnce) {
  log::SetLevel(log::LogLevel::Warning);
  stream.Start();
  log::Log(log::LogLevel::Info, "info while warning");
  log::Log(log::LogLevel::Debug, "debug while warning");
  log::Log(log::LogLevel::Warning, "warning");
  // The wait has to come before the level change: the level is read as an event is taken, so
  // lowering it earlier could let the two skipped events through.
  ASSERT_TRUE(got.WaitFor("warning"));
  log::SetLevel(log::LogLevel::Debug);
  log::Log(log::LogLevel::Debug, "debug after the change");
  ASSERT_TRUE(got.WaitFor("debug after the change"));
  EXPECT_EQ(got.Count("info while warning"), 0u);
  EXPECT_EQ(got.Count("debug while warning"), 0u);
}

TEST_F(LogStreamTest, SilentForwardsNothingAndStopEndsTheStream) {
  EXPECT_FALSE(stream.Running());
  stream.Stop();  // nothing runs: nothing happens
  log::SetLevel(log::LogLevel::Silent);
  stream.Start();
  EXPECT_TRUE(stream.Running());
  log::Log(log::LogLevel::Error, "error while silent");
  // The level is read when the forwarder takes the event: it stays silent meanwhile.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(got.Count("error while silent"), 0u);
  // With the level back at Info, only the stop can hold back the next event.
  log::SetLevel(log::LogLevel::Info);
  stream.Stop();
  EXPECT_FALSE(stream.Running());
  log::Log(log::LogLevel::Error, "after stop");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(got.Count("after stop"), 0u);
}

}  // namespace
}  // namespace zelk::core
