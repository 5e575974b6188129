/*
 * Tests the DNS over TLS client against real TLS fronts that pass queries on to dnsmasq or to
 * FakeBackend, a small threaded server whose delay and id change are set by the test. The cases
 * run as coroutines through RunTask and follow the connection queue by IdleCount: reuse,
 * replacement of stale connections, the limit of eight, and the return of a connection whose
 * caller gave up. Others cover certificate checks, wrong ids and a refused connection. Tests in
 * the DoTTest fixture are skipped where dnsmasq or nginx with its stream module is not installed.
 */
#include "kernel/dns/dot.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/ca/ca.h"
#include "kernel/dns/clients.h"
#include "kernel/dns/test_direct_dialer.h"
#include "kernel/dns/testing_clients.h"
#include "kernel/dns/testing_kdig.h"
#include "kernel/dns/testing_pki.h"
#include "kernel/dns/testing_tls_front.h"
#include "kernel/dns/util.h"

namespace zelk::dns {
namespace {

namespace asio = boost::asio;
using testing::Question;
using zelk::testing::RunTask;

// A DNS-over-TCP backend that answers each query with the question alone, after a delay and
// with the id changed by idShift (a lying upstream).
class FakeBackend {
 public:
  FakeBackend(uint16_t idShift, std::chrono::milliseconds delay) : id_shift_(idShift), delay_(delay) {
    fd_ = zelk::testing::BindLoopback(SOCK_STREAM, &port_);
    ::listen(fd_, 16);
    // The thread starts last, after the socket is listening and the members it reads are set.
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~FakeBackend() {
    // The order matters: once the accept thread is joined, conns_ can no longer grow and may be
    // walked without a lock. The listening socket is closed after its last user is gone.
    stop_ = true;
    accept_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout lets the loop notice stop_ even when no client ever connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c >= 0) conns_.emplace_back([this, c] { Serve(c); });
    }
  }
  // Fills p with exactly n bytes, across as many reads as that takes. It returns false when the
  // peer closes, a read fails or the backend is stopping, and Serve then drops the connection.
  bool ReadAll(int c, unsigned char* p, size_t n) {
    while (n > 0) {
      pollfd q{c, POLLIN, 0};
      if (stop_) return false;
      if (::poll(&q, 1, 20) <= 0) continue;
      const ssize_t got = ::read(c, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  void Serve(int c) {
    for (;;) {
      unsigned char prefix[2];
      if (!ReadAll(c, prefix, 2)) break;
      std::vector<unsigned char> msg(static_cast<size_t>(prefix[0] << 8 | prefix[1]));
      // A DNS header is 12 bytes, so anything shorter has no complete header and ends the
      // connection.
      if (msg.size() < 12 || !ReadAll(c, msg.data(), msg.size())) break;
      std::this_thread::sleep_for(delay_);
      // The cast wraps the sum to 16 bits: with a shift of 1, id 4242 becomes 4243 and 65535
      // becomes 0. A shift of 0 echoes the id unchanged.
      const uint16_t id = static_cast<uint16_t>((msg[0] << 8 | msg[1]) + id_shift_);
      msg[0] = static_cast<unsigned char>(id >> 8);
      msg[1] = static_cast<unsigned char>(id);
      msg[2] |= 0x80;  // a response
      // The message keeps its length, so the query's prefix serves for the reply too.
      std::vector<unsigned char> out{prefix[0], prefix[1]};
      out.insert(out.end(), msg.begin(), msg.end());
      if (::write(c, out.data(), out.size()) != static_cast<ssize_t>(out.size())) break;
    }
    ::close(c);
  }

  uint16_t id_shift_;
  std::chrono::milliseconds delay_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::vector<std::thread> conns_;  // touched by the accept thread, joined after it
};

// Suspends only the calling coroutine, so other work on the same executor goes on during the wait.
Task<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

class DoTTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dns::testing::InstallDirectUpstreams();
    pki_ = &testing::TrustedTestPki();
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running at all.
    if (!testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
    if (!testing::HaveNginxStream())
      GTEST_SKIP() << "nginx with its stream module (libnginx-mod-stream) is not installed";
  }
  static std::shared_ptr<dnsOverTLS> Client(const std::string& addr, std::map<std::string, std::string> params = {}) {
    return newDoTClient(addr, nullptr, params, nullptr, "");
  }
  static tls::testing::TestPki* pki_;
};
tls::testing::TestPki* DoTTest::pki_ = nullptr;

TEST_F(DoTTest, AnswersThroughTlsFrontAndReusesOneConnection) {
  testing::Dnsmasq dnsmasq({"--address=/example.test/10.1.2.3"});
  ASSERT_TRUE(dnsmasq.Running());
  testing::TlsFront front(*pki_, dnsmasq.Port());
  ASSERT_TRUE(front.Running());
  // Goes through transform rather than newDoTClient, to check as well that a "tls" name server
  // yields this client type.
  auto clients = transform({NameServer{.Net = "tls", .Addr = front.Addr()}}, nullptr);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0]->Address(), "tls://" + front.Addr());
  auto dot = std::dynamic_pointer_cast<dnsOverTLS>(clients[0]);
  ASSERT_TRUE(dot);
  RunTask([&]() -> Task<void> {
    for (uint16_t id = 1; id <= 3; ++id) {
      auto reply = co_await dot->ExchangeContext(Context(), Question("www.example.test.", message::type::A, id));
      CO_ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->header.id, id);
      CO_ASSERT_EQ(msgToIP(*reply).size(), 1u);
      EXPECT_EQ(msgToIP(*reply)[0].to_string(), "10.1.2.3");
      // One connection serves the queries one after another.
      EXPECT_EQ(dot->IdleCount(), 1u);
    }
    // Stale idle connections (the front went away and came back) are tried, dropped, and a
    // fresh connection answers.
    EXPECT_EQ(co_await testing::Parallel(dot, 3), 3);
    // Three queries at once need a connection each: the idle one is taken and two more are
    // dialled, and all three come back.
    EXPECT_EQ(dot->IdleCount(), 3u);
    front.Stop();
    // The second front takes the first one's port, so the client's address still leads somewhere
    // while its three idle connections are dead.
    testing::TlsFront again(*pki_, dnsmasq.Port(), front.Port());
    CO_ASSERT_TRUE(again.Running());
    auto reply = co_await dot->ExchangeContext(Context(), Question("www.example.test."));
    EXPECT_TRUE(reply.has_value()) << reply.error().Message();
    // The three stale connections were tried and dropped, leaving only the one dialled for this
    // query.
    EXPECT_EQ(dot->IdleCount(), 1u);
    dot->ResetConnection();
    EXPECT_EQ(dot->IdleCount(), 0u);
  });
  // Three queries in turn, three in parallel and one after the restart make 7. The attempts on
  // dead connections never got as far as dnsmasq.
  EXPECT_EQ(dnsmasq.Queries("www.example.test"), 7);
}

TEST_F(DoTTest, KeepsAtMostEightIdleConnections) {
  testing::Dnsmasq dnsmasq({"--address=/example.test/10.1.2.3"});
  ASSERT_TRUE(dnsmasq.Running());
  testing::TlsFront front(*pki_, dnsmasq.Port());
  ASSERT_TRUE(front.Running());
  for (const bool disableReuse : {false, true}) {
    auto dot = Client(front.Addr(), {{"disable-reuse", disableReuse ? "true" : "false"}});
    RunTask([&]() -> Task<void> {
      EXPECT_EQ(co_await testing::Parallel(dot, 12), 12);
      // Twelve parallel queries can return more connections than the queue holds, and putBack
      // evicts down to 8. With reuse disabled each is closed after its reply, so none is queued.
      EXPECT_EQ(dot->IdleCount(), disableReuse ? 0u : dnsOverTLS::kMaxIdle);
      dot->ResetConnection();
    });
  }
}

TEST_F(DoTTest, LyingOrDeadUpstreamFails) {
  // A shift of 1 makes each reply carry the id after the one that was asked.
  FakeBackend liar(1, std::chrono::milliseconds(0));
  testing::TlsFront front(*pki_, liar.Port());
  ASSERT_TRUE(front.Running());
  auto dot = Client(front.Addr());
  // Nothing is expected to listen on this port, so the dial itself is refused.
  auto dead = Client("127.0.0.1:" + std::to_string(testing::FreePort()));
  RunTask([&]() -> Task<void> {
    auto reply = co_await dot->ExchangeContext(Context(), Question("www.example.test."));
    CO_ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().Message(), "dns: id mismatch");
    // The mismatch came on a new connection, so it was reported without a retry and the connection
    // was closed instead of queued.
    EXPECT_EQ(dot->IdleCount(), 0u);
    auto refused = co_await dead->ExchangeContext(Context(), Question("www.example.test."));
    CO_ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().Message().find("refused"), std::string::npos) << refused.error().Message();
  });
}

TEST_F(DoTTest, CallerGivesUpAndTheConnectionStillReturns) {
  // The delay of 2 seconds is far longer than the 100 ms context below, so the caller is sure to
  // give up first.
  FakeBackend slow(0, std::chrono::seconds(2));
  testing::TlsFront front(*pki_, slow.Port());
  ASSERT_TRUE(front.Running());
  RunTask([&]() -> Task<void> {
    // Made in the task: the exchange left running holds the client, so the client and its
    // connections end on this task's io_context, before the context does, however the task ends.
    auto dot = Client(front.Addr());
    // A connection first, so that the handshake does not race the short context below.
    CO_ASSERT_TRUE((co_await dot->ExchangeContext(Context(), Question("www.example.test."))).has_value());
    CO_ASSERT_EQ(dot->IdleCount(), 1u);
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    auto reply = co_await dot->ExchangeContext(ctx, Question("www.example.test."));
    CO_ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(reply.error().Is(ErrorKind::kDeadlineExceeded)) << reply.error().Message();
    // The limit lies below the backend's 2 seconds, which proves that the caller did not wait for
    // the reply.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(dot->IdleCount(), 0u);  // the exchange still holds it
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The abandoned exchange needs about 2 seconds to put its connection back; 60 seconds only
    // bounds the wait on a slow machine.
    while (dot->IdleCount() == 0 && std::chrono::steady_clock::now() < until) {
      co_await Sleep(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(dot->IdleCount(), 1u);
    dot->ResetConnection();
  });
}

TEST_F(DoTTest, CertificateChecks) {
  tls::testing::TestPki untrusted;
  testing::Dnsmasq dnsmasq({"--address=/example.test/10.1.2.3"});
  ASSERT_TRUE(dnsmasq.Running());
  testing::TlsFront trustedFront(*pki_, dnsmasq.Port());
  testing::TlsFront untrustedFront(untrusted, dnsmasq.Port());
  ASSERT_TRUE(trustedFront.Running() && untrustedFront.Running());
  struct Case {
    const testing::TlsFront& front;
    std::map<std::string, std::string> params;
    bool ok;
  };
  // A trusted root is not enough when the name is wrong, and an unknown root passes only with
  // verification skipped. "TRUE" must fail, because the parameter is compared with lower-case
  // "true".
  const Case cases[] = {
      {trustedFront, {}, true},
      {trustedFront, {{"name-cert-verify", "example.test"}}, true},
      {trustedFront, {{"name-cert-verify", "wrong.test"}}, false},
      {untrustedFront, {}, false},
      {untrustedFront, {{"skip-cert-verify", "TRUE"}}, false},
      {untrustedFront, {{"skip-cert-verify", "true"}}, true},
  };
  for (const auto& c : cases) {
    // Each case gets its own client, so no connection accepted under other parameters can be
    // reused.
    auto dot = Client(c.front.Addr(), c.params);
    RunTask([&]() -> Task<void> {
      auto reply = co_await dot->ExchangeContext(Context(), Question("www.example.test."));
      EXPECT_EQ(reply.has_value(), c.ok) << (c.params.empty() ? "" : c.params.begin()->second)
                                         << (reply ? "" : ": " + reply.error().Message());
      dot->ResetConnection();
    });
  }
}

// kdig, a DNS over TLS client of its own, gets the same answer through the front.
TEST_F(DoTTest, KdigAgreesWithTheFront) {
  if (!testing::HaveKdig()) GTEST_SKIP() << "kdig is not installed";
  testing::Dnsmasq dnsmasq({"--address=/example.test/10.1.2.3"});
  ASSERT_TRUE(dnsmasq.Running());
  testing::TlsFront front(*pki_, dnsmasq.Port());
  ASSERT_TRUE(front.Running());
  // kdig is given the test CA and a host name to verify, so an answer also shows that the front's
  // certificate holds up for another client.
  const std::string out = testing::KdigShort(
      front.Port(), "+tls +tls-ca=" + (pki_->Dir() / "ca.pem").string() + " +tls-hostname=example.test",
      "www.example.test A");
  EXPECT_NE(out.find("10.1.2.3"), std::string::npos) << out;
  EXPECT_EQ(dnsmasq.Queries("www.example.test"), 1);
}

TEST(DoTAddress, IPv6HostInBrackets) {
  // Splitting the address strips the brackets and Address puts them back. No query is sent, so the
  // test stands outside the fixture and runs without dnsmasq or nginx.
  EXPECT_EQ(newDoTClient("[2001:db8::1]:853", nullptr, {}, nullptr, "")->Address(), "tls://[2001:db8::1]:853");
}

}  // namespace
}  // namespace zelk::dns
