/*
 * Drives the checker with fake proxies that record each test in a shared TestLog, and reads the
 * counts, names and accepted statuses back from it. RunTask runs a coroutine for each check, so
 * the assertions after it see a finished check. Checks of one checker within a second are merged,
 * so most tests run a single check per checker. The loop and merging tests depend on real time and
 * use short sleeps.
 */
#include "kernel/adapter/provider/healthcheck.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/adapter/provider/test_proxy.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::adapter::provider {
namespace {

namespace asio = boost::asio;
using testing::MakeProxies;
using testing::TestLog;
using zelk::testing::RunTask;

constexpr const char* kOwn = "http://own.test/204";
constexpr const char* kGroup = "http://group.test/204";

StatusRanges Ranges(uint16_t lo, uint16_t hi) {
  StatusRanges r;
  r.push_back(utils::Range<uint16_t>(lo, hi));
  return r;
}

// Suspends the calling coroutine without blocking its thread, so checks started beside it go on
// running.
netio::Task<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The 300 s interval and the 200-204 range are discarded because the URL is empty, and the timeout
// of 0 becomes 5000 ms.
TEST(HealthCheck, NoUrlMeansNoIntervalAndAnyStatus) {
  auto log = std::make_shared<TestLog>();
  auto hc = NewHealthCheck(MakeProxies({"a"}, log), "", 0, 300, false, Ranges(200, 204));
  EXPECT_EQ(hc->Interval().count(), 0);
  EXPECT_TRUE(hc->ExpectedStatus().empty());
  EXPECT_EQ(hc->Timeout(), std::chrono::milliseconds(5000));
  // Registered URLs are still tested.
  hc->RegisterHealthCheckTask(kGroup, Ranges(204, 204), "", 60);
  // The registration's 60 replaces the interval because it was zero.
  EXPECT_EQ(hc->Interval().count(), 60);
  RunTask([&]() -> netio::Task<void> { co_await hc->Check(); });
  EXPECT_EQ(log->CountFor(kGroup), 1u);
  EXPECT_EQ(log->Count(), 1u);  // the empty own URL is skipped
}

// 25 proxies against two URLs make 50 tests of 30 ms each. The peak must be exactly 10: more would
// break the limit, less would mean that slots stay unused or that the tests run one by one.
TEST(HealthCheck, AtMostTenTestsAtOnce) {
  auto log = std::make_shared<TestLog>();
  std::vector<std::string> names;
  for (int i = 0; i < 25; ++i) names.push_back("p" + std::to_string(i));
  auto hc =
      NewHealthCheck(MakeProxies(names, log, std::chrono::milliseconds(30)), kOwn, 1000, 0, false, Ranges(204, 204));
  hc->RegisterHealthCheckTask(kGroup, {}, "", 0);
  RunTask([&]() -> netio::Task<void> { co_await hc->Check(); });
  EXPECT_EQ(log->CountFor(kOwn), 25u);
  EXPECT_EQ(log->CountFor(kGroup), 25u);
  EXPECT_EQ(log->peak.load(), 10);
  EXPECT_EQ(log->running.load(), 0);  // Check returned after every test ended
  ASSERT_FALSE(log->expected.empty());
  EXPECT_EQ(log->expected.front().String(), "204");
}

// The first registration has no filter, so it alone would test all four proxies; the second
// narrows the URL to HK. Matching is case-sensitive, which leaves out hk 2, and the empty pieces
// between the backquotes must not count as patterns.
TEST(HealthCheck, RegistrationsPoolFiltersAndKeepTheFirstStatus) {
  auto log = std::make_shared<TestLog>();
  auto hc = NewHealthCheck(MakeProxies({"HK 1", "US 1", "hk 2", "JP"}, log), kOwn, 0, 0, false, {});
  hc->RegisterHealthCheckTask(kGroup, Ranges(200, 299), "", 30);
  hc->RegisterHealthCheckTask(kGroup, Ranges(204, 204), " HK ``  ", 90);
  hc->RegisterHealthCheckTask(std::string(" ") + kOwn + " ", {}, "JP", 10);  // own URL: ignored
  hc->RegisterHealthCheckTask("   ", {}, "JP", 10);
  EXPECT_EQ(hc->Interval().count(), 30);  // the first registration's interval
  RunTask([&]() -> netio::Task<void> { co_await hc->Check(); });
  EXPECT_EQ(log->ProxiesFor(kGroup), std::vector<std::string>{"HK 1"});
  EXPECT_EQ(log->ProxiesFor(kOwn).size(), 4u);
  // tests and expected are parallel lists, so one index gives a test and the statuses it was
  // given. The second registration's 204 must not appear.
  std::lock_guard lock(log->mu);
  for (size_t i = 0; i < log->tests.size(); ++i) {
    if (log->tests[i].second == kGroup) EXPECT_EQ(log->expected[i].String(), "200-299");
  }
}

TEST(HealthCheck, FilterPiecesMatchAsAlternatives) {
  auto log = std::make_shared<TestLog>();
  auto hc = NewHealthCheck(MakeProxies({"HK 1", "US 1", "JP 1"}, log), kOwn, 0, 0, false, {});
  hc->RegisterHealthCheckTask(kGroup, {}, "HK`JP", 0);
  RunTask([&]() -> netio::Task<void> { co_await hc->Check(); });
  EXPECT_EQ(log->ProxiesFor(kGroup), (std::vector<std::string>{"HK 1", "JP 1"}));
}

// Two proxies are tested once each, so a total of 2 shows that neither later call started tests of
// its own.
TEST(HealthCheck, ChecksDoNotOverlapNorRepeatWithinASecond) {
  auto log = std::make_shared<TestLog>();
  auto hc = NewHealthCheck(MakeProxies({"a", "b"}, log, std::chrono::milliseconds(100)), kOwn, 0, 0, false, {});
  RunTask([&]() -> netio::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, hc->Check(), asio::detached);
    // 20 ms into tests that take 100 ms puts the next call in the middle of the running check.
    co_await Sleep(std::chrono::milliseconds(20));
    co_await hc->Check();  // joins the running one
    EXPECT_EQ(log->running.load(), 0);
    co_await hc->Check();  // within a second of the last: nothing
  });
  EXPECT_EQ(log->Count(), 2u);
}

// The second check follows at once and must still run: a check of an empty list may not open the
// one-second window.
TEST(HealthCheck, EmptyListChecksNothing) {
  auto log = std::make_shared<TestLog>();
  auto hc = NewHealthCheck({}, kOwn, 0, 0, false, {});
  RunTask([&]() -> netio::Task<void> { co_await hc->Check(); });
  hc->SetProxies(MakeProxies({"a"}, log));
  RunTask([&]() -> netio::Task<void> { co_await hc->Check(); });
  EXPECT_EQ(log->Count(), 1u);
}

// Two checkers with a 1 s interval run for about 2.5 s: the lazy one that nobody touches tests
// only at the start of its loop; the touched one tests on every tick too.
TEST(HealthCheck, LazySkipsTicksUntilTouched) {
  auto idleLog = std::make_shared<TestLog>();
  auto usedLog = std::make_shared<TestLog>();
  auto idle = NewHealthCheck(MakeProxies({"a"}, idleLog), kOwn, 0, 1, true, {});
  auto used = NewHealthCheck(MakeProxies({"a"}, usedLog), kOwn, 0, 1, true, {});
  RunTask([&]() -> netio::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, idle->Process(), asio::detached);
    asio::co_spawn(ex, used->Process(), asio::detached);
    // 25 rounds of 100 ms give the 2.5 s. Touching in each round keeps the last touch well inside
    // the 1 s interval at every tick.
    for (int i = 0; i < 25; ++i) {
      used->Touch();
      co_await Sleep(std::chrono::milliseconds(100));
    }
    idle->Close();
    used->Close();
  });
  EXPECT_EQ(idleLog->Count(), 1u);
  // The start and the ticks near 1 s and 2 s could give three tests; the lower bound leaves room
  // for timing.
  EXPECT_GE(usedLog->Count(), 2u);
}

TEST(HealthCheck, CloseCancelsTestsInFlight) {
  auto log = std::make_shared<TestLog>();
  // A closed checker's tests get an ended context; the fake returns at once then.
  auto slow = NewHealthCheck(MakeProxies({"b"}, log, std::chrono::seconds(30)), kOwn, 0, 0, false, {});
  // Closing first means the context has ended before the test begins, so the fake's 30 s delay is
  // not waited out.
  slow->Close();
  auto start = std::chrono::steady_clock::now();
  RunTask([&]() -> netio::Task<void> { co_await slow->Check(); });
  // The bound also rules out the timeout as the cause: the 0 passed above becomes 5000 ms, so a
  // test ended by that would take at least five seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace zelk::adapter::provider
