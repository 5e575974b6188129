/*
 * Checks the proxy requests against a real tunnel whose map the fixture fills with a selector and
 * a plain node. Tests add fakes to `proxies`, call Install, and run the request to completion
 * through RunTask. Most outcomes are read from the returned JSON or text, and some also from the
 * selector, the fake's record of tests or the error log. Several tests touch process-wide state,
 * namely the delay hook, the shared slots and the report limit, so they restore it, check it or
 * wait it out.
 */
#include "core/hub/proxy_methods.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/common/delay_test_slots.h"
#include "kernel/adapter/outboundgroup/selector.h"
#include "kernel/adapter/outboundgroup/test_fakes.h"
#include "kernel/adapter/proxy.h"
#include "kernel/adapter/test_support.h"
#include "kernel/common/log/log.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::core {
namespace {

namespace og = adapter::outboundgroup;
using api::AdapterType;
using og::testing::FakeProxyPtr;
using og::testing::Member;
using zelk::testing::RunTask;

// A tunnel whose proxy map holds a selector "Proxy" over node-a and node-b (in a proxy
// wrapper, as a loaded configuration has it), the plain proxy node-a and whatever a test adds.
struct ProxyMethodsTest : ::testing::Test {
  void SetUp() override {
    auto provider = og::testing::Provider({nodeA, nodeB});
    // The selector is kept in the fixture as well as in the map, so tests can read its current
    // choice directly.
    selector = *og::NewSelector("", Member("COMPATIBLE"), {provider}, og::testing::Common("Proxy"));
    proxies["Proxy"] = adapter::NewProxy(selector);
    proxies["node-a"] = adapter::NewProxy(std::make_shared<adapter::testing::TestAdapter>("node-a"));
    Install();
  }
  // Edits to `proxies` are handed to the tunnel here, so a test calls it again after each change.
  void Install() { tunnel->UpdateProxies(proxies, {}); }
  std::string Change(std::string group, std::string proxy) {
    // Capturing by reference works because RunTask returns the task's result, so the arguments
    // outlive the call.
    return RunTask([&] { return handleChangeProxy(tunnel, lock, {group, proxy}); });
  }

  FakeProxyPtr nodeA = Member("node-a"), nodeB = Member("node-b");
  std::shared_ptr<og::Selector> selector;
  tunnel::ProxyMap proxies;
  tunnel::TunnelPtr tunnel = std::make_shared<tunnel::Tunnel>();
  std::mutex lock;
};

TEST_F(ProxyMethodsTest, GroupNamesFollowTheListWithGlobalFirstWhenTheListLacksIt) {
  proxies["Auto"] = Member("Auto", AdapterType::URLTest);
  proxies["GLOBAL"] = Member("GLOBAL", AdapterType::Selector);
  proxies["DIRECT"] = Member("DIRECT", AdapterType::Direct);
  Install();
  const std::vector<std::string> names = {"DIRECT", "node-a", "Proxy", "Auto", "gone"};
  Json got = handleGetProxies(*tunnel, names);
  // GLOBAL is absent from the list and therefore leads. DIRECT and node-a are dropped as
  // non-groups, and "gone" because the map lacks it.
  EXPECT_EQ(got["all"], Json({"GLOBAL", "Proxy", "Auto"}));
  // The five are Proxy, node-a, Auto, GLOBAL and DIRECT. The list passed in has no influence on
  // this part.
  EXPECT_EQ(got["proxies"].size(), 5u);
  EXPECT_EQ(got["proxies"]["Proxy"]["type"], "Selector");
  EXPECT_EQ(got["proxies"]["node-a"]["name"], "node-a") << "the wrapper's JSON form";

  // A list that names GLOBAL keeps it in its place.
  EXPECT_EQ(proxyGroupNames(*tunnel->AllProxies(), {"Proxy", "GLOBAL", "Auto"}),
            (std::vector<std::string>{"Proxy", "GLOBAL", "Auto"}));
  // A GLOBAL that is not a group is left out.
  proxies["GLOBAL"] = Member("GLOBAL");
  Install();
  EXPECT_EQ(proxyGroupNames(*tunnel->AllProxies(), {"Proxy"}), (std::vector<std::string>{"Proxy"}));
}

TEST_F(ProxyMethodsTest, ChangeProxyAnswersEveryFailureAsText) {
  proxies["bare"] = Member("bare", AdapterType::Selector);  // not in a proxy wrapper
  Install();
  // The first three rows stop in selectableGroup, each at a different check, while the node-c row
  // gets as far as Set. The successful row stays last because the check after the loop reads the
  // choice it leaves.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"node-a", "node-b", "Group is not selectable"},
      {"missing", "node-a", "Not found group"},
      {"bare", "node-a", "Group has invalid proxy type"},
      {"Proxy", "node-c", "proxy not exist"},
      {"Proxy", "node-b", ""},
  };
  for (const auto& [group, proxy, want] : cases) {
    EXPECT_EQ(Change(group, proxy), want) << group << " / " << proxy;
  }
  EXPECT_EQ(selector->Now(), "node-b");
  EXPECT_EQ(Change("Proxy", ""), "");
  // With no forced choice the selector is back on node-a, the provider's first member.
  EXPECT_EQ(selector->Now(), "node-a") << "the empty name clears the choice";
}

TEST_F(ProxyMethodsTest, DelayOfARealURLTestAndTheDelayHook) {
  adapter::testing::TestHttpServer server({});
  std::vector<std::pair<std::string, uint16_t>> hooked;
  // The hook is process-wide and captures the local `hooked` by reference, so it has to be removed
  // before this test returns.
  adapter::DelayHook.Store(
      [&](const std::string& url, const std::string& name, uint16_t d) { hooked.emplace_back(url + " " + name, d); });
  const std::string url = server.Url("http");
  Json got = RunTask([&] { return handleTestDelay(tunnel, delayTestSlots(), "", {"node-a", url, 2000}); });
  adapter::DelayHook.Store(nullptr);
  EXPECT_EQ(got["url"], url);
  EXPECT_EQ(got["name"], "node-a");
  EXPECT_GT(got["value"].get<int>(), 0);
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked[0].first, url + " node-a");
  // The hook and the answer must carry the same measurement, not two separate ones.
  EXPECT_EQ(hooked[0].second, got["value"].get<int>());
  EXPECT_EQ(delayTestSlots().Available(), kDelayTestSlots) << "the slot was freed";
}

TEST_F(ProxyMethodsTest, DelayURLFallsBackToTheDefaultsAndAFailureReadsMinusOne) {
  auto probe = Member("probe");
  // A dead member makes each test fail, so the URL choice is checked together with the -1 answer.
  probe->SetAlive(false);
  proxies["probe"] = probe;
  Install();
  // One slot also proves the release: if a case kept it, the next would wait out its timeout and
  // answer null instead of an object.
  AsyncSemaphore slots(1);
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"http://given/", "http://default/", "http://given/"},
      {"", "http://default/", "http://default/"},
      {"", "", kDefaultTestURL},
  };
  for (const auto& [given, fallback, want] : cases) {
    Json got = RunTask([&] { return handleTestDelay(tunnel, slots, fallback, {"probe", given, 0}); });
    EXPECT_EQ(got, Json({{"url", want}, {"name", "probe"}, {"value", -1}}));
  }
  // The URL reported in the answer must also be the one that was tested.
  EXPECT_EQ(probe->TestedURLs(), (std::vector<std::string>{"http://given/", "http://default/", kDefaultTestURL}));
  probe->SetAlive(true);
  probe->SetDelay(0);
  Json zero = RunTask([&] { return handleTestDelay(tunnel, slots, "", {"probe", "", 0}); });
  EXPECT_EQ(zero["value"], -1) << "a delay of 0 reads -1";
}

TEST_F(ProxyMethodsTest, TimeoutZeroMeansFiveSeconds) {
  auto probe = Member("probe");
  // Stays empty unless the fake test really runs, which the later assertion relies on.
  std::optional<Duration> left;
  probe->SetTest([&](Context ctx, std::string) -> netio::Task<Result<uint16_t>> {
    left = *ctx.Deadline() - Clock::now();
    co_return uint16_t{12};
  });
  proxies["probe"] = probe;
  Install();
  AsyncSemaphore slots(1);
  Json got = RunTask([&] { return handleTestDelay(tunnel, slots, "", {"probe", "", 0}); });
  EXPECT_EQ(got["value"], 12);
  ASSERT_TRUE(left);
  // A little of the 5 s has passed by the time the fake reads its deadline, hence a range instead
  // of an exact value.
  EXPECT_GT(*left, std::chrono::seconds(4));
  EXPECT_LE(*left, std::chrono::seconds(5));
}

// Collects what the error log receives while it lives.
struct LogCapture {
  LogCapture() : sub(log::Subscribe()) {}
  ~LogCapture() { log::UnSubscribe(sub); }
  // Gathers error entries for up to 300 ms and stops early only once there are more than `want`.
  // With `want` 1 a second report is therefore caught, and a correct run takes the whole 300 ms.
  std::vector<std::string> Errors(size_t want) {
    std::vector<std::string> out;
    const auto until = Clock::now() + std::chrono::milliseconds(300);
    while (Clock::now() < until) {
      auto e = sub.ReceiveFor(std::chrono::milliseconds(20));
      if (e && e->LogLevel == log::LogLevel::Error) out.push_back(e->Payload);
      // Stopping at exactly `want` would hide a surplus report.
      if (out.size() > want) break;
    }
    return out;
  }
  log::Subscription sub;
};

TEST_F(ProxyMethodsTest, AbsentProxyReadsMinusOneAndIsReportedOnceASecond) {
  // The limit is process-wide: an earlier test's report must be over a second old.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  LogCapture capture;
  AsyncSemaphore slots(1);
  // Both rounds fall within one second, so the second is answered like the first but not logged.
  // The 100 ms timeout plays no part, as an unknown proxy returns before the slot wait.
  for (int i = 0; i < 2; ++i) {
    Json got = RunTask([&] { return handleTestDelay(tunnel, slots, "", {"ghost", "", 100}); });
    EXPECT_EQ(got["value"], -1);
    EXPECT_EQ(got["name"], "ghost");
  }
  EXPECT_THAT(capture.Errors(1), ::testing::ElementsAre("delay test: \"ghost\" is not part of the applied config"));
}

TEST_F(ProxyMethodsTest, SixtyTestsRunFiftyAtOnceTheRestAnswerNullWhenNoSlotFrees) {
  auto slow = Member("slow");
  slow->SetTest([](Context ctx, std::string) -> netio::Task<Result<uint16_t>> {
    // Holds the slot until the context expires, so each running test lasts exactly as long as its
    // timeout.
    co_await ctx.Wait();
    co_return Fail(Error("timeout"));
  });
  proxies["slow"] = slow;
  Install();
  boost::asio::io_context io;
  // An empty optional means the task never finished, which keeps that case apart from a null
  // answer.
  std::vector<std::optional<Json>> results(60);
  std::vector<Duration> took(60);
  const auto start = Clock::now();
  for (int i = 0; i < 60; ++i) {
    // The first 50 hold their slots for 2 s, longer than the others wait (1 s).
    const int64_t timeout = i < 50 ? 2000 : 1000;
    // The completion handler runs after the loop has moved on, so `i` is captured by value.
    boost::asio::co_spawn(io, handleTestDelay(tunnel, delayTestSlots(), "", {"slow", "", timeout}),
                          [&, i](std::exception_ptr, Json j) {
                            results[i] = std::move(j);
                            took[i] = Clock::now() - start;
                          });
  }
  io.run();
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(results[i]) << i;
    if (i < 50) {
      EXPECT_EQ((*results[i])["value"], -1) << i;
    } else {
      EXPECT_TRUE(results[i]->is_null()) << i;
      // The waiters give up at about 1000 ms. The lower bound allows some timer slack, and the
      // upper one stays below the 2000 ms at which the first slots come free.
      EXPECT_GE(took[i], std::chrono::milliseconds(950)) << i;
      EXPECT_LT(took[i], std::chrono::milliseconds(1900)) << i;
    }
  }
  // The ten that got no slot must not have reached the proxy at all.
  EXPECT_EQ(slow->Tests(), 50);
  EXPECT_EQ(delayTestSlots().Available(), kDelayTestSlots);
}

}  // namespace
}  // namespace zelk::core
