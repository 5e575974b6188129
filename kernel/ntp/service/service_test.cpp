/*
 * Runs the service against a local NtpResponder, a test tunnel or a dialer that fails, and watches
 * it from outside through its log lines, the kernel clock's offset and the server's request count.
 * The service works on the runtime's threads, so the tests wait with WaitLine or Eventually
 * instead of checking at once. Tests that need an interval below a minute or their own clock
 * setter build a Service directly and stop it themselves; the others go through
 * ReCreateNTPService. The last test checks DurationText without the fixture.
 */
#include "kernel/ntp/service/service.h"

#include <gtest/gtest.h>

#include "kernel/common/log/log.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/component/dialer/dialer.h"
#include "kernel/component/proxydialer/proxydialer.h"
#include "kernel/ntp/clock.h"
#include "kernel/ntp/service/duration_text.h"
#include "kernel/ntp/service/test_responder.h"
#include "kernel/tunnel/proxydialer_view.h"
#include "kernel/tunnel/test_doubles.h"

namespace zelk::ntp::service {
namespace {

using namespace std::chrono_literals;

// Fails every dial with the given error and counts the dials.
class FailingDialer final : public api::Dialer {
 public:
  explicit FailingDialer(std::string message) : message_(std::move(message)) {}
  netio::Task<Result<netio::ConnPtr>> DialContext(Context, std::string, std::string address) override {
    // Counted with an atomic, because the test reads it while the service's task is dialing.
    ++dials;
    {
      // The inner scope releases the mutex before the coroutine returns its error.
      std::lock_guard lock(mu_);
      last_address_ = address;
    }
    co_return Fail(Error(message_));
  }
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context, std::string, std::string, api::AddrPort) override {
    co_return Fail(Error(message_));
  }
  std::string last_address() {
    std::lock_guard lock(mu_);
    return last_address_;
  }
  std::atomic<int> dials{0};

 private:
  std::mutex mu_;
  std::string last_address_;
  std::string message_;
};

class NtpService : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.Start();
    // The offset is shared by the whole process, so each test starts from a known 0.
    SetOffset(0ns);
  }
  void TearDown() override {
    // The interval of 0 stops whatever service the test left running and starts none.
    ReCreateNTPService(runtime_.Executor(), "", 0, "", nullptr, false);
    log::UnSubscribe(logs_);
    runtime_.Stop();
    // Leaves 0 behind for the next test, whether or not the service's task got as far as its own
    // reset.
    SetOffset(0ns);
  }

  // Waits for a log line that starts with `prefix`; returns it, or "" after the timeout.
  std::string WaitLine(std::string_view prefix, std::chrono::milliseconds timeout = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Lines that do not match are taken and dropped, so a test has to ask for lines in the order
    // they are logged.
    while (std::chrono::steady_clock::now() < end) {
      // Waits for just the time that is left, so many unrelated lines cannot stretch the timeout.
      auto e = logs_.ReceiveFor(end - std::chrono::steady_clock::now());
      if (e && e->Payload.starts_with(prefix)) return e->Payload;
    }
    return "";
  }

  // True when cond holds within the timeout.
  template <class F>
  static bool Eventually(F cond, std::chrono::milliseconds timeout = 3000ms) {
    // The condition is tried before the first sleep, then every 5 ms, so one that already holds
    // costs no time.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  Runtime runtime_{2};
  // Subscribed along with the fixture, before the test body runs, so the first line of a service
  // is not missed.
  log::Subscription logs_ = log::Subscribe();
};

TEST_F(NtpService, KeepsTheOffsetWhileItRuns) {
  testing::NtpResponder server({.offset = 2000ms});
  ReCreateNTPService(runtime_.Executor(), server.Address(), 30, "", nullptr, false);
  EXPECT_EQ(WaitLine("NTP service start"), "NTP service start, sync system time is false");
  EXPECT_NE(WaitLine("System clock is behind NTP time by "), "");
  // The service logs the line above before it stores the offset, so the value may come a moment
  // later.
  EXPECT_TRUE(Eventually([] { return GetOffset() > 1900ms && GetOffset() < 2100ms; }));
  EXPECT_LT(std::chrono::abs(Now() - (std::chrono::system_clock::now() + 2s)), 100ms);

  // Disabled: the service stops and the clock falls back to the system time.
  ReCreateNTPService(runtime_.Executor(), "", 0, "", nullptr, false);
  // The short prefix would match a start line too; finding the stop line first shows that no new
  // service was announced before it.
  EXPECT_EQ(WaitLine("NTP service"), "NTP service stop");
  EXPECT_TRUE(Eventually([] { return GetOffset() == 0ns; }));
  EXPECT_EQ(server.requests(), 1);  // the next query would be 30 minutes later
}

TEST_F(NtpService, AnEmptyServerOrNoIntervalStartsNothing) {
  testing::NtpResponder server({});
  // Covers both reasons for not starting: no server at all, and a real server with an interval of
  // 0 or below.
  for (auto [address, interval] :
       {std::pair{std::string(), 30}, std::pair{server.Address(), 0}, std::pair{server.Address(), -1}}) {
    ReCreateNTPService(runtime_.Executor(), address, interval, "", nullptr, false);
  }
  // Nothing is expected here, so this waits out its full time, which is why the timeout is short.
  EXPECT_EQ(WaitLine("NTP service start", 200ms), "");
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(NtpService, ADialerProxyCarriesTheQueries) {
  tunnel::testing::Rig rig;
  auto hop = rig.Add("hop");
  auto view = tunnel::NewProxyDialerView(rig.tunnel);
  // A name the tunnel does not know is no error of this call; it appears as a failed query in the
  // log.
  ReCreateNTPService(runtime_.Executor(), "[2001:db8::1]:123", 30, "nowhere", view, false);
  EXPECT_EQ(WaitLine("Sync time failed"), "Sync time failed: proxyName[nowhere] not found");

  ReCreateNTPService(runtime_.Executor(), "[2001:db8::1]:123", 30, "hop", view, false);
  EXPECT_TRUE(Eventually([&] {
    // The service's task writes this list from another thread, so each look at it takes the lock.
    std::lock_guard lock(hop->mu);
    return !hop->listens.empty();
  }));
  ReCreateNTPService(runtime_.Executor(), "", 0, "", nullptr, false);
  std::lock_guard lock(hop->mu);
  ASSERT_FALSE(hop->listens.empty());
  // The UDP query reaches the proxy as a packet listen, with the address text split into IP and
  // port.
  EXPECT_EQ(hop->listens[0].Type, api::Type::Inner);
  EXPECT_EQ(api::IPString(hop->listens[0].DstIP), "2001:db8::1");
  EXPECT_EQ(hop->listens[0].DstPort, 123);
}

TEST_F(NtpService, ThreeFailedAttemptsPerTick) {
  auto dialer = std::make_shared<FailingDialer>("proxyName[nowhere] not found");
  // Built directly, because ReCreateNTPService takes whole minutes and this test needs a second
  // tick soon.
  auto service = std::make_shared<Service>(runtime_.Executor(), "[2001:db8::1]:123", dialer, 100ms, false);
  service->Start();
  EXPECT_EQ(WaitLine("Sync time failed"), "Sync time failed: proxyName[nowhere] not found");
  // The warning comes after the third attempt, and the next tick is 100 ms away, so the count is
  // exactly 3 here.
  EXPECT_EQ(dialer->dials.load(), 3);
  EXPECT_EQ(dialer->last_address(), "[2001:db8::1]:123");
  EXPECT_NE(WaitLine("Sync time failed"), "");  // the next tick tries again
  // A second warning means a second round of three; more may have begun by now, hence no exact
  // count.
  EXPECT_GE(dialer->dials.load(), 6);
  service->Stop();
}

TEST_F(NtpService, WritingTheSystemClockStopsAfterItFailed) {
  testing::NtpResponder server({.offset = -1000ms});
  std::atomic<int> writes{0};
  auto service = std::make_shared<Service>(runtime_.Executor(), server.Address(),
                                           std::make_shared<dialer::Dialer>(dialer::NewDialer()), 50ms, true,
                                           [&](std::chrono::system_clock::time_point) -> Result<void> {
                                             ++writes;
                                             return Fail(Error("operation not permitted"));
                                           });
  service->Start();
  EXPECT_EQ(WaitLine("Write time to system"), "Write time to system: operation not permitted");
  // Three requests prove that later ticks went on after the failed write, which gives the count
  // below its meaning.
  EXPECT_TRUE(Eventually([&] { return server.requests() >= 3; }));
  EXPECT_EQ(writes.load(), 1);
  // The offset is kept although the system clock could not be written.
  EXPECT_LT(GetOffset(), -900ms);
  service->Stop();
}

TEST_F(NtpService, WritingTheSystemClockReportsTheServersTime) {
  testing::NtpResponder server({});
  std::chrono::system_clock::time_point written;
  // An interval of 30 minutes leaves time for one successful update, so written is set once.
  auto service = std::make_shared<Service>(runtime_.Executor(), server.Address(),
                                           std::make_shared<dialer::Dialer>(dialer::NewDialer()), 30min, true,
                                           [&](std::chrono::system_clock::time_point t) -> Result<void> {
                                             written = t;
                                             return {};
                                           });
  service->Start();
  // The line is logged after the setter has returned, so written can be read once it has arrived.
  const std::string line = WaitLine("Sync system time success: ");
  ASSERT_NE(line, "");
  service->Stop();
  const time_t secs = std::chrono::system_clock::to_time_t(written);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char text[64];
  strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S %z", &tm);
  // The expected text is made from the value the setter got, in the local zone, so the test does
  // not depend on the machine's time zone.
  EXPECT_EQ(line, std::string("Sync system time success: ") + text);
  EXPECT_LT(std::chrono::abs(written - std::chrono::system_clock::now()), 1s);
}

TEST(DurationText, ReadsLikeADuration) {
  // The cases sit around the unit changes: 999ns stays whole, 1500ns moves to µs, and 3600s keeps
  // its zero minutes and seconds.
  for (auto [d, text] : std::vector<std::pair<std::chrono::nanoseconds, std::string>>{{0ns, "0s"},
                                                                                      {999ns, "999ns"},
                                                                                      {1500ns, "1.5µs"},
                                                                                      {1500us, "1.5ms"},
                                                                                      {2s, "2s"},
                                                                                      {1999987us, "1.999987s"},
                                                                                      {90s, "1m30s"},
                                                                                      {3600s, "1h0m0s"},
                                                                                      {-2s, "-2s"}}) {
    EXPECT_EQ(DurationText(d), text);
  }
}

}  // namespace
}  // namespace zelk::ntp::service
