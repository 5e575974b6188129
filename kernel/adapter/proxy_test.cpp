/*
 * Exercises the proxy wrapper against small local HTTP servers, with a test adapter that records
 * what it dialed and closed. The fixture's Test method runs one URL test to completion, and the
 * test bodies then compare the returned delay with the flags, the histories and the calls seen by
 * the hook. The hook, the unified delay switch and the certificate pool are global, so whatever a
 * test changes there has to be undone before the next one.
 */
#include "kernel/adapter/proxy.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <nlohmann/json.hpp>

#include "kernel/adapter/test_support.h"
#include "kernel/common/log/log.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::adapter {
namespace {

using namespace std::chrono_literals;
using testing::TestAdapter;
using testing::TestHttpServer;

struct HookCall {
  std::string url, name;
  uint16_t delay;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DelayHook.Store([this](const std::string& url, const std::string& name, uint16_t delay) {
      // The concurrent test calls the hook from several runtime threads, so the vectors need the
      // lock.
      std::lock_guard lock(mu_);
      // Called before the histories change.
      hooked_.push_back({url, name, delay});
      histories_before_hook_.push_back(proxy_->DelayHistory().size());
    });
  }
  void TearDown() override {
    // The stored hook captures this fixture and must be gone before the fixture is destroyed.
    DelayHook.Store(nullptr);
    UnifiedDelay.Store(false);
  }

  // The lambda captures the arguments and ranges by reference, which works because RunTask hands
  // back the finished result before they go out of scope.
  Result<uint16_t> Test(const std::string& url, std::string_view expected = "", Context ctx = Context::Background()) {
    auto ranges = utils::NewUnsignedRanges<uint16_t>(expected).value();
    return zelk::testing::RunTask(
        [&]() -> netio::Task<Result<uint16_t>> { co_return co_await proxy_->URLTest(ctx, url, ranges); });
  }

  std::shared_ptr<TestAdapter> adapter_ = std::make_shared<TestAdapter>();
  // Must stay below adapter_, as members are initialized in declaration order and this one copies
  // that pointer.
  std::shared_ptr<Proxy> proxy_ = NewProxy(adapter_);
  std::mutex mu_;
  std::vector<HookCall> hooked_;
  std::vector<size_t> histories_before_hook_;
};

// A port nobody listens on.
uint16_t RefusedPort() {
  TestHttpServer gone({});
  // The port is read while the server still exists; the server is destroyed on return, leaving the
  // port without a listener.
  return gone.port();
}

TEST_F(ProxyTest, ANewProxyIsAliveWithoutHistory) {
  EXPECT_TRUE(proxy_->AliveForTestUrl("http://never.test/"));
  EXPECT_EQ(proxy_->LastDelayForTestUrl("http://never.test/"), 65535);
  EXPECT_TRUE(proxy_->DelayHistory().empty());
  EXPECT_TRUE(proxy_->DelayHistoryForTestUrl("http://never.test/").empty());
  // The queries above only look the URL up, so asking about an untested URL leaves no state
  // behind.
  EXPECT_TRUE(proxy_->ExtraDelayHistories().empty());
  EXPECT_EQ(proxy_->Adapter(), adapter_);
}

TEST_F(ProxyTest, AnExpectedStatusRecordsTheDelay) {
  // The server's 3 ms pause gives the measured delay a lower bound above the minimum of 1 that any
  // success reports.
  TestHttpServer server({.delay = 3ms});
  const std::string url = server.Url("http");
  auto delay = Test(url, "200-299");
  ASSERT_TRUE(delay) << delay.error().Message();
  EXPECT_GE(*delay, 3);
  EXPECT_TRUE(proxy_->AliveForTestUrl(url));
  EXPECT_EQ(proxy_->LastDelayForTestUrl(url), *delay);
  ASSERT_EQ(proxy_->DelayHistory().size(), 1u);
  EXPECT_EQ(proxy_->DelayHistory()[0].Delay, *delay);
  EXPECT_EQ(proxy_->DelayHistoryForTestUrl(url).size(), 1u);
  ASSERT_EQ(hooked_.size(), 1u);
  EXPECT_EQ(hooked_[0].url, url);
  EXPECT_EQ(hooked_[0].name, "node");
  EXPECT_EQ(hooked_[0].delay, *delay);
  // The hook ran while the overall history was still empty, so a hook can compare a new result
  // with the earlier ones.
  EXPECT_EQ(histories_before_hook_[0], 0u);
  EXPECT_EQ(adapter_->dialed(), std::vector<std::string>{fmt::format("127.0.0.1:{}", server.port())});
  EXPECT_EQ(adapter_->closed(), std::vector<bool>{true});
}

// An exchange under a millisecond (a proxy on loopback or the LAN) is a success, never the 0
// of a failed test; one beyond the field's range is its largest value, not a wrapped one.
TEST(DelayMillis, IsWholeMillisecondsFromOneToTheFieldsLargest) {
  const std::pair<Duration, uint16_t> cases[] = {
      {Duration::zero(), 1}, {400us, 1}, {1ms, 1}, {1999us, 1}, {250ms, 250}, {65535ms, 65535}, {70s, 65535},
  };
  for (const auto& [elapsed, want] : cases) {
    EXPECT_EQ(DelayMillis(elapsed), want)
        << std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() << " us";
  }
}

// An answer with the wrong status proves that the proxy works, so the call succeeds and the
// overall flag stays true. Only the tested URL is marked dead.
TEST_F(ProxyTest, AnUnexpectedStatusFailsOnlyForTheUrl) {
  for (int status : {200, 302}) {  // outside the range; a redirect is not followed
    TestHttpServer server({.status = status, .delay = 3ms});
    const std::string url = server.Url("http");
    auto delay = Test(url, status == 200 ? "204" : "200-299");
    ASSERT_TRUE(delay) << delay.error().Message();
    EXPECT_GE(*delay, 3);
    // This URL has no state of its own, so the answer comes from the overall flag.
    EXPECT_TRUE(proxy_->AliveForTestUrl("http://other.test/")) << status;
    EXPECT_FALSE(proxy_->AliveForTestUrl(url)) << status;
    EXPECT_EQ(proxy_->LastDelayForTestUrl(url), 65535) << status;
    EXPECT_EQ(proxy_->DelayHistory().back().Delay, *delay);
    EXPECT_EQ(proxy_->DelayHistoryForTestUrl(url).back().Delay, 0);
  }
}

// The three cases fail at different stages: the refused port at the dial, the ftp URL when a
// default port is chosen, and the malformed port while parsing. Each must still reach the hook and
// both histories.
TEST_F(ProxyTest, FailuresAreRecordedWithDelayZero) {
  struct Case {
    std::string url, message;
  };
  const std::string refused = fmt::format("http://127.0.0.1:{}/", RefusedPort());
  for (const auto& c : std::vector<Case>{
           {refused, ""},
           {"ftp://127.0.0.1/file", "ftp://127.0.0.1/file scheme not Support"},
           {"http://h.test:x/", R"(parse "http://h.test:x/": invalid port ":x" after host)"},
       }) {
    hooked_.clear();
    auto delay = Test(c.url);
    ASSERT_FALSE(delay) << c.url;
    if (!c.message.empty()) EXPECT_EQ(delay.error().Message(), c.message);
    EXPECT_FALSE(proxy_->AliveForTestUrl(c.url));
    EXPECT_FALSE(proxy_->AliveForTestUrl("http://never.test/"));  // the overall flag
    EXPECT_EQ(proxy_->DelayHistory().back().Delay, 0);
    // The overall history grows with each case, but every URL has a history of its own and so
    // holds one record.
    EXPECT_EQ(proxy_->DelayHistoryForTestUrl(c.url).size(), 1u);
    ASSERT_EQ(hooked_.size(), 1u);
    EXPECT_EQ(hooked_[0].delay, 0);
  }
  // Only the refused port got as far as a dial.
  EXPECT_EQ(adapter_->dialed().size(), 1u);
}

TEST_F(ProxyTest, DefaultPortsFollowTheScheme) {
  (void)Test("http://plain.invalid/");  // host names: the test adapter dials none
  (void)Test("https://tls.invalid/x");
  // The adapter records the address even though the dial fails, so the default ports can be
  // checked without a server.
  EXPECT_EQ(adapter_->dialed(), (std::vector<std::string>{"plain.invalid:80", "tls.invalid:443"}));
}

TEST_F(ProxyTest, HistoriesKeepTheTenNewestRecordsPerUrl) {
  TestHttpServer server({.delay = 2ms});
  const std::string good = server.Url("http");
  const std::string bad = fmt::format("http://127.0.0.1:{}/", RefusedPort());
  // The failures come first so that they are the records pushed out: 2 + 10 tests make 12, and the
  // overall history keeps the last 10.
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(Test(bad));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Test(good));

  auto history = proxy_->DelayHistory();
  ASSERT_EQ(history.size(), 10u);  // the two failures were the oldest
  for (const auto& h : history) EXPECT_GE(h.Delay, 2);
  EXPECT_TRUE(
      std::is_sorted(history.begin(), history.end(), [](const auto& a, const auto& b) { return a.Time < b.Time; }));

  auto extra = proxy_->ExtraDelayHistories();
  ASSERT_EQ(extra.size(), 2u);
  EXPECT_TRUE(extra[good].Alive);
  EXPECT_EQ(extra[good].History.size(), 10u);
  EXPECT_FALSE(extra[bad].Alive);
  // The per-URL limit counts only that URL's tests, so the two failures dropped from the overall
  // history are still here.
  ASSERT_EQ(extra[bad].History.size(), 2u);
  EXPECT_EQ(extra[bad].History[1].Delay, 0);
  EXPECT_EQ(hooked_.size(), 12u);

  // An eleventh success must replace the oldest record, not lengthen the history.
  ASSERT_TRUE(Test(good));
  EXPECT_EQ(proxy_->DelayHistoryForTestUrl(good).size(), 10u);
}

TEST_F(ProxyTest, ConcurrentTestsEndWithTenRecords) {
  TestHttpServer server({});
  const std::string url = server.Url("http");
  Runtime runtime(4);
  runtime.Start();
  std::atomic<int> finished{0};
  constexpr int kTests = 16;
  for (int i = 0; i < kTests; ++i) {
    // Each test gets its own strand, so the four threads can run them in parallel and meet in
    // Record, where they share the flags, the histories and the new URL's state.
    boost::asio::co_spawn(
        runtime.MakeStrand(),
        [&]() -> netio::Task<void> {
          (void)co_await proxy_->URLTest(Context::Background(), url, {});
          ++finished;
        },
        boost::asio::detached);
  }
  // The deadline turns a test that never finishes into a failed assertion instead of a hang.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (finished.load() < kTests && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  // The tasks hold references to locals, so the runtime is stopped before an assertion can return
  // from the function.
  runtime.Stop();
  ASSERT_EQ(finished.load(), kTests);
  EXPECT_EQ(proxy_->DelayHistory().size(), 10u);
  EXPECT_EQ(proxy_->DelayHistoryForTestUrl(url).size(), 10u);
  // All 16 tests raced to create the URL's state, and one entry must remain.
  EXPECT_EQ(proxy_->ExtraDelayHistories().size(), 1u);
  std::lock_guard lock(mu_);
  EXPECT_EQ(hooked_.size(), static_cast<size_t>(kTests));
}

TEST_F(ProxyTest, TheCallersContextBoundsTheTest) {
  TestHttpServer server({.delay = 5s});
  const auto start = std::chrono::steady_clock::now();
  // The server answers after 5 s and the context ends after 200 ms, so finishing within the 4 s
  // checked below shows that the context ended the test, not the answer.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto delay = Test(server.Url("http"), "", ctx);
  ASSERT_FALSE(delay);
  EXPECT_TRUE(delay.error().IsTimeout()) << delay.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_FALSE(proxy_->AliveForTestUrl(server.Url("http")));
}

TEST_F(ProxyTest, UnifiedDelaySendsTheRequestTwice) {
  UnifiedDelay.Store(true);
  TestHttpServer server({});
  ASSERT_TRUE(Test(server.Url("http")));
  // Both requests must share one connection; a second dial would put the connection cost back into
  // the measured time.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ProxyTest, UnifiedDelayKeepsTheFirstAnswerWhenTheSecondFails) {
  UnifiedDelay.Store(true);
  // Closing after the first answer makes the second request fail, which must not fail the test.
  TestHttpServer server({.delay = 3ms, .close_after_response = true});
  const std::string url = server.Url("http");
  // Subscribed before the test runs, so that neither of its two log lines is missed.
  auto sub = log::Subscribe();
  auto delay = Test(url);
  std::vector<log::Event> lines;  // published asynchronously
  while (lines.size() < 2) {
    auto e = sub.ReceiveFor(3s);
    if (!e) break;
    lines.push_back(*e);
  }
  // Unsubscribed before the first ASSERT, which could otherwise leave the function with the
  // subscription open.
  log::UnSubscribe(sub);

  ASSERT_TRUE(delay) << delay.error().Message();
  EXPECT_GE(*delay, 3);
  EXPECT_TRUE(proxy_->AliveForTestUrl(url));
  EXPECT_EQ(server.requests().size(), 1u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].LogLevel, log::LogLevel::Error);
  EXPECT_TRUE(lines[0].Payload.starts_with(
      fmt::format("node failed to get the second response from {}: Head \"{}\": ", url, url)))
      << lines[0].Payload;
  EXPECT_EQ(lines[1].LogLevel, log::LogLevel::Warning);
  EXPECT_TRUE(lines[1].Payload.starts_with("It is recommended to use HTTPS"));
}

TEST_F(ProxyTest, HttpsTrustsTheKernelPool) {
  auto cert = testing::TestCertificate::Make();
  TestHttpServer server({.delay = 2ms, .tls = cert.ServerContext()});
  const std::string url = server.Url("https");
  auto refused = Test(url);
  ASSERT_FALSE(refused);  // the test certificate is in no system store
  EXPECT_NE(refused.error().Message().find("tls: failed to verify certificate: x509: "), std::string::npos)
      << refused.error().Message();
  EXPECT_FALSE(proxy_->AliveForTestUrl(url));

  // The same proxy is used again: each test fetches its TLS configuration anew, so the added
  // certificate counts from the next test on.
  ASSERT_TRUE(ca::AddCertificate(cert.Pem()));
  auto delay = Test(url, "204");
  // Resets the global pool before the assertions, so a failure here cannot leave the certificate
  // in place for other tests.
  ca::ResetCertificate();
  ASSERT_TRUE(delay) << delay.error().Message();
  EXPECT_GE(*delay, 2);
  EXPECT_TRUE(proxy_->AliveForTestUrl(url));
  // One request in total: the refused attempt failed in the handshake, before any request was
  // sent.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ProxyTest, JsonAddsStateAndCapabilitiesToTheAdapters) {
  TestHttpServer server({.delay = 2ms});
  ASSERT_TRUE(Test(server.Url("http")));
  auto text = proxy_->MarshalJSON();
  ASSERT_TRUE(text);
  auto j = nlohmann::json::parse(*text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The order is alphabetical because nlohmann::json keeps object keys sorted. "id" and "type" are
  // not set by the wrapper, so their presence shows that the adapter's own members survive.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"alive", "dialer-proxy", "extra", "history", "id", "interface", "mptcp", "name",
                                      "provider-name", "routing-mark", "smux", "tfo", "type", "udp", "uot", "xudp"}));
  EXPECT_EQ(j["name"], "node");  // the wrapper's, not the adapter's member
  EXPECT_EQ(j["type"], "Socks5");
  EXPECT_EQ(j["alive"], true);
  EXPECT_EQ(j["tfo"], true);
  EXPECT_EQ(j["routing-mark"], 7);
  EXPECT_EQ(j["provider-name"], "sub");
  ASSERT_EQ(j["history"].size(), 1u);
  EXPECT_EQ(j["history"][0]["delay"], proxy_->DelayHistory()[0].Delay);
  EXPECT_EQ(j["extra"][server.Url("http")]["alive"], true);
  EXPECT_EQ(j["extra"][server.Url("http")]["history"].size(), 1u);
}

}  // namespace
}  // namespace zelk::adapter
