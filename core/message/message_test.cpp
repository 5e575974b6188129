#include "core/message/message.h"

#include <functional>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace zelk::core {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

struct Flush {
  Clock::time_point at;
  Json batch;
};

// The queues outlive the io_context: destroying the io_context destroys the sleeping batcher,
// which takes its timer back out of the queues before the timer's service goes.
class MessageBatcher : public ::testing::Test {
 protected:
  // Runs a batcher over `q`, after the test has queued its messages, until it has flushed
  // `want` batches (a loaded machine gets up to 10 s), then `settle` more to catch extra ones.
  std::vector<Flush> RunBatcher(std::size_t want, std::chrono::milliseconds settle = 40ms) {
    std::vector<Flush> flushes;
    StartBatcher(flushes);
    const auto limit = Clock::now() + 10s;
    while (flushes.size() < want && Clock::now() < limit) io.run_for(2ms);
    io.run_for(settle);
    return flushes;
  }

  // Spawns a batcher over `q` on `io` that records its flushes in `flushes`.
  void StartBatcher(std::vector<Flush>& flushes) {
    boost::asio::co_spawn(boost::asio::make_strand(io),
                          q.runMessageBatcher([&flushes](std::string payload) -> netio::Task<void> {
                            flushes.push_back({Clock::now(), Json::parse(payload)});
                            co_return;
                          }),
                          boost::asio::detached);
  }

  MessageQueues q;
  boost::asio::io_context io;
};

std::vector<std::string> Types(const Json& batch) {
  std::vector<std::string> out;
  for (auto& m : batch["arguments"]) out.push_back(m["type"]);
  return out;
}

TEST_F(MessageBatcher, SingleStatusMessageGoesOutAloneAfterTheFlushDelay) {
  auto start = Clock::now();
  q.sendMessage(kLoadedMessage, MessageJson("provider-a"));
  auto flushes = RunBatcher(1);
  ASSERT_EQ(flushes.size(), 1u);
  EXPECT_EQ(flushes[0].batch,
            Json::parse(R"({"method":"message","arguments":[{"type":"loaded","data":"provider-a"}]})"));
  EXPECT_GE(flushes[0].at - start, 15ms);
}

// The rest wait for the tick that the full batch's flush starts. That tick counts from the
// start of the flush, before its batch is encoded: where encoding took longer than the delay
// (a loaded machine under the sanitizers), the rest have waited it out and go at once, so the
// wait is measured from before the batcher began, not from the first frame.
TEST_F(MessageBatcher, FullBatchGoesAtOnceAndTheRestAfterTheDelay) {
  const auto start = Clock::now();
  for (int i = 0; i < 40; ++i) q.sendMessage(kDelayMessage, DelayData("u", "p" + std::to_string(i), 0));
  auto flushes = RunBatcher(2);
  ASSERT_EQ(flushes.size(), 2u);
  EXPECT_EQ(flushes[0].batch["arguments"].size(), 32u);
  EXPECT_EQ(flushes[1].batch["arguments"].size(), 8u);
  EXPECT_GE(flushes[1].at - start, 15ms);
  EXPECT_EQ(flushes[0].batch["arguments"][0]["data"], Json::parse(R"({"url":"u","name":"p0","value":-1})"));
  EXPECT_EQ(flushes[1].batch["arguments"][7]["data"]["name"], "p39");  // order kept
}

TEST_F(MessageBatcher, FeedQueueKeepsTheNewestAndStatusQueueTheOldest) {
  for (int i = 0; i < 300; ++i) q.sendMessage(kLogMessage, MessageJson(i));
  for (int i = 0; i < 300; ++i) q.sendMessage(kGeoUpdateMessage, MessageJson(i));
  EXPECT_EQ(q.QueuedForTest(2), 256u);
  EXPECT_EQ(q.QueuedForTest(0), 256u);
  auto flushes = RunBatcher(16);  // 512 messages
  std::vector<int> logs, status;
  for (auto& f : flushes) {
    for (auto& m : f.batch["arguments"]) (m["type"] == "log" ? logs : status).push_back(m["data"]);
  }
  ASSERT_EQ(logs.size(), 256u);
  EXPECT_EQ(logs.front(), 44);  // the 44 oldest were dropped
  ASSERT_EQ(status.size(), 256u);
  EXPECT_EQ(status.back(), 255);  // the newer ones were dropped
}

TEST_F(MessageBatcher, FeedGetsOneTurnAfterEightDelays) {
  for (int i = 0; i < 20; ++i) q.sendMessage(kDelayMessage, DelayData("u", "p", 5));
  for (int i = 0; i < 5; ++i) q.sendMessage(kRequestMessage, MessageJson(i));
  q.sendMessage(kLoadedMessage, MessageJson("first"));
  auto flushes = RunBatcher(1);
  ASSERT_FALSE(flushes.empty());
  auto types = Types(flushes[0].batch);
  std::vector<std::string> want = {"loaded"};
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 8; ++i) want.push_back("delay");
    want.push_back("request");
  }
  for (int i = 0; i < 4; ++i) want.push_back("delay");
  for (int i = 0; i < 3; ++i) want.push_back("request");
  EXPECT_EQ(types, want);
}

// A request event a connection: each that comes after a flush, within the flush delay, is
// taken at the batcher's tick without a wake-up; once a tick finds nothing the batcher sleeps
// and the next event wakes it. Every event arrives, in the order sent. The io_context runs only
// in the test's own slices, so a message sent between them is sent while the batcher sleeps.
// A loaded machine may stall the test past a tick: a round sent after its tick lapsed may wake
// the batcher once, and is counted so.
TEST_F(MessageBatcher, EventsAfterAFlushWaitForTheTickAndAllArriveInOrder) {
  std::vector<Flush> flushes;
  StartBatcher(flushes);
  auto run_while = [&](const std::function<bool()>& busy) {
    const auto limit = Clock::now() + 10s;
    while (busy() && Clock::now() < limit) io.run_for(1ms);
    return !busy();
  };
  auto run_until_flushed = [&](std::size_t n) {
    return run_while([&] { return flushes.size() < n || !q.SleepingForTest(); });
  };
  ASSERT_TRUE(run_while([&] { return !q.NextMessageWakesForTest(); }));  // asleep, nothing queued
  int next = 0;
  q.sendMessage(kRequestMessage, MessageJson(next++));
  EXPECT_EQ(q.WakesForTest(), 1u);  // nothing was due: the first one wakes it
  ASSERT_TRUE(run_until_flushed(1));
  uint64_t wakes = 1;
  int held = 0;
  for (int round = 0; round < 5; ++round) {
    const bool lapsed = q.NextMessageWakesForTest();
    held += lapsed ? 0 : 1;
    wakes += lapsed ? 1 : 0;
    for (int i = 0; i < 3; ++i) q.sendMessage(kRequestMessage, MessageJson(next++));
    EXPECT_EQ(q.WakesForTest(), wakes) << "round " << round << (lapsed ? " (tick lapsed)" : " (tick held)");
    ASSERT_TRUE(run_until_flushed(flushes.size() + 1));
  }
  EXPECT_GT(held, 0);  // at least one round came within its tick
  // A tick with nothing to take: the batcher sleeps, and the next event wakes it.
  ASSERT_TRUE(run_while([&] { return !q.NextMessageWakesForTest(); }));
  q.sendMessage(kRequestMessage, MessageJson(next++));
  EXPECT_EQ(q.WakesForTest(), ++wakes);
  ASSERT_TRUE(run_until_flushed(flushes.size() + 1));
  // A batch's worth wakes it once, within a tick or not, and goes out at once.
  for (int i = 0; i < int(MessageQueues::kBatchSize); ++i) q.sendMessage(kRequestMessage, MessageJson(next++));
  EXPECT_EQ(q.WakesForTest(), ++wakes);
  ASSERT_TRUE(run_until_flushed(flushes.size() + 1));
  std::vector<int> got;
  for (auto& f : flushes) {
    for (auto& m : f.batch["arguments"]) {
      EXPECT_EQ(m["type"], "request");
      got.push_back(m["data"]);
    }
  }
  std::vector<int> want(static_cast<std::size_t>(next));
  for (int i = 0; i < next; ++i) want[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(got, want);
}

TEST(MessageData, GeoUpdateLeavesOutFalseAndEmptyFields) {
  EXPECT_EQ(GeoUpdateData("GEOIP", true, false, "").dump(), R"({"type":"GEOIP","updating":true})");
  EXPECT_EQ(GeoUpdateData("GEOIP", false, true, "").dump(), R"({"type":"GEOIP","updating":false,"skipped":true})");
  EXPECT_EQ(GeoUpdateData("ASN", false, false, "boom").dump(), R"({"type":"ASN","updating":false,"error":"boom"})");
}

}  // namespace
}  // namespace zelk::core
