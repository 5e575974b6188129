#include "kernel/component/dialer/dialer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/common/runtime/runtime.h"
#include "kernel/common/testing/netns.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/dialer/test_support.h"

namespace zelk::dialer {
namespace {

using boost::asio::ip::make_address;
using std::chrono::milliseconds;
using testing::FixedResolver;
using testing::RawListener;

struct RaceOutcome {
  std::string remote;  // the connection's remote IP, or empty
  std::string error;
  milliseconds took{0};
};

// The fixed resolver is added last and returns both families, so a dial without a family option
// takes the racing path, not the one for a single address. The 3 second timeout keeps a stuck race
// from hanging the test.
RaceOutcome Race(uint16_t port, std::vector<Option> opts) {
  opts.push_back(WithResolver(
      std::make_shared<FixedResolver>(std::vector<resolver::IPAddr>{make_address("127.0.0.1"), make_address("::1")})));
  return zelk::testing::RunTask([&]() -> netio::Task<RaceOutcome> {
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(3));
    const auto start = std::chrono::steady_clock::now();
    auto conn = co_await DialContext(ctx, "tcp", "dual.test:" + std::to_string(port), opts);
    RaceOutcome out;
    out.took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    if (conn) {
      out.remote = (*conn)->RemoteAddr().ip->to_string();
      (void)(*conn)->Close();
    } else {
      out.error = conn.error().Message();
    }
    co_return out;
  });
}

// A port with listeners on 127.0.0.1 and ::1, either of which may be left out (the port is
// then held there and refuses), or made slow.
struct DualListeners {
  std::unique_ptr<RawListener> v4, v6;
  uint16_t port = 0;
  DualListeners(bool withV4, bool withV6, bool slowV4 = false, bool slowV6 = false) {
    // A slow side gets backlog 0 so that FillBacklog can use up its queue; new connects then wait
    // unanswered instead of being refused.
    auto backlog = [](bool with, bool slow) { return with ? (slow ? 0 : 16) : RawListener::kRefuse; };
    // The IPv4 side takes a free port and the IPv6 side must get the same number. If that fails,
    // both are dropped and a new port is tried; after 20 failures port stays 0, which the tests
    // check first.
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
      auto probe = std::make_unique<RawListener>(false, 0, backlog(withV4, slowV4));
      auto other = std::make_unique<RawListener>(true, probe->port, backlog(withV6, slowV6));
      if (!probe->ok() || !other->ok()) continue;
      port = probe->port;
      v4 = std::move(probe);
      v6 = std::move(other);
    }
    if (slowV4 && v4) v4->FillBacklog();
    if (slowV6 && v6) v6->FillBacklog();
  }
};

// The refusal on ::1 must not surface while IPv4 can still connect.
TEST(DualStackTest, RefusedIPv6LosesToIPv4WithoutAnError) {
  DualListeners l(true, false);
  ASSERT_NE(l.port, 0);
  auto out = Race(l.port, {});
  EXPECT_EQ(out.remote, "127.0.0.1");
  EXPECT_EQ(out.error, "");
}

TEST(DualStackTest, SecondaryFamilyWinsAtTheTickWhenThePrimaryIsSlow) {
  DualListeners l(true, true, /*slowV4=*/true);
  ASSERT_NE(l.port, 0);
  auto out = Race(l.port, {WithPreferIPv4()});
  EXPECT_EQ(out.remote, "::1") << out.error;
  // ::1 answers at once but is held back in favour of the preferred family, so an early finish
  // would mean the wait was skipped. The upper bound lies below Race's 3 seconds, so the win
  // cannot come from the timeout.
  EXPECT_GE(out.took, milliseconds(290));
  EXPECT_LT(out.took, milliseconds(2500));
}

TEST(DualStackTest, PreferredFamilyWinsAtOnceWhenBothAnswer) {
  DualListeners l(true, true);
  ASSERT_NE(l.port, 0);
  EXPECT_EQ(Race(l.port, {WithPreferIPv4()}).remote, "127.0.0.1");
  auto v6 = Race(l.port, {WithPreferIPv6()});
  EXPECT_EQ(v6.remote, "::1");
  // Below the wait of the slow case: a preferred winner is returned without waiting for the tick.
  EXPECT_LT(v6.took, milliseconds(290));
}

TEST(DualStackTest, BothRefusedJoinsTheErrorsPrimaryFirst) {
  DualListeners l(false, false);
  ASSERT_NE(l.port, 0);
  const std::string p = std::to_string(l.port);
  auto out = Race(l.port, {WithPreferIPv6()});
  // Each family's failure has its own prefix and the two are joined by a newline, IPv6 first
  // because it is preferred here.
  EXPECT_EQ(out.error, "connect failed: dial tcp [::1]:" + p + ": Connection refused\n" +
                           "connect failed: dial tcp 127.0.0.1:" + p + ": Connection refused");
}

TEST(DualStackTest, SingleStackOnlyDialsItsFamily) {
  DualListeners l(true, true);
  ASSERT_NE(l.port, 0);
  // false picks IPv6 and true IPv4; both sides listen, so the option alone decides.
  EXPECT_EQ(Race(l.port, {WithOnlySingleStack(false)}).remote, "::1");
  EXPECT_EQ(Race(l.port, {WithOnlySingleStack(true)}).remote, "127.0.0.1");
}

TEST(DualStackTest, ConcurrentDialReturnsTheFirstSuccess) {
  DualListeners l(true, false);
  ASSERT_NE(l.port, 0);
  SetTcpConcurrent(true);
  auto out = Race(l.port, {});
  SetTcpConcurrent(false);
  EXPECT_EQ(out.remote, "127.0.0.1");
}

struct NetDialerCall {
  std::string network, address;
};

TEST(DialContextTest, ErrorsAndTheNetDialerTarget) {
  auto failing = std::make_shared<FixedResolver>(std::vector<resolver::IPAddr>{});
  std::vector<NetDialerCall> calls;
  // Fails with a text of its own, so the case opens no socket and shows that the error is passed
  // on unchanged.
  auto record =
      NetDialerFunc([&](Context, std::string network, std::string address) -> netio::Task<Result<netio::ConnPtr>> {
        calls.push_back({network, address});
        co_return Fail(Error("recorded"));
      });
  // "ip" resolves its literal first and fails at the end for its network. The empty resolver
  // result passes the lookup and fails in the strategy, hence no "dns resolve failed" prefix.
  // 2001:db8::1:80 without brackets leaves unclear where the port begins.
  struct Case {
    std::string network, address;
    std::vector<Option> opts;
    std::string want;
  } cases[] = {
      {"ip", "127.0.0.1:80", {}, "invalided network stack"},
      {"tcp", "127.0.0.1", {}, "address 127.0.0.1: missing port in address"},
      {"tcp", "nothing.test:80", {WithResolver(failing)}, "no ip address"},
      {"tcp", "2001:db8::1:80", {}, "address 2001:db8::1:80: missing port in address"},
      {"tcp", "[2001:db8::1]:80", {WithOnlySingleStack(true)}, "dns resolve failed: ip version error"},
      {"tcp", "[::ffff:192.0.2.7]:443", {WithNetDialer(record)}, "recorded"},
  };
  for (auto& c : cases) {
    auto r = zelk::testing::RunTask([&]() -> netio::Task<Result<netio::ConnPtr>> {
      co_return co_await DialContext(Context(), c.network, c.address, c.opts);
    });
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().Message(), c.want) << c.network << " " << c.address;
  }
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].network, "tcp");
  // The mapped literal reaches the custom dialer unmapped and without brackets.
  EXPECT_EQ(calls[0].address, "192.0.2.7:443");
}

// A dial of one address, serial or concurrent, fails with that connect's own error, not one
// joined or wrapped by a strategy.
TEST(DialContextTest, OneRefusedAddressFailsWithTheConnectsOwnError) {
  // Held without a listener for the whole test: a port closed instead may be taken by a socket of
  // another test process meanwhile.
  const RawListener v4(false, 0, RawListener::kRefuse), v6(true, 0, RawListener::kRefuse);
  ASSERT_TRUE(v4.ok());
  ASSERT_TRUE(v6.ok());
  const std::string p4 = std::to_string(v4.port), p6 = std::to_string(v6.port);
  // The network name in the error is the one passed in, so "tcp4" stays "tcp4" although the
  // address is the same.
  struct Case {
    std::string network, address, want;
  } cases[] = {
      {"tcp", "127.0.0.1:" + p4, "dial tcp 127.0.0.1:" + p4 + ": Connection refused"},
      {"tcp4", "127.0.0.1:" + p4, "dial tcp4 127.0.0.1:" + p4 + ": Connection refused"},
      {"tcp", "[::1]:" + p6, "dial tcp [::1]:" + p6 + ": Connection refused"},
      {"tcp6", "[::1]:" + p6, "dial tcp6 [::1]:" + p6 + ": Connection refused"},
  };
  for (bool concurrent : {false, true}) {
    SetTcpConcurrent(concurrent);
    for (const auto& c : cases) {
      auto r = zelk::testing::RunTask([&]() -> netio::Task<Result<netio::ConnPtr>> {
        co_return co_await DialContext(Context(), c.network, c.address, {});
      });
      ASSERT_FALSE(r) << c.address;
      EXPECT_EQ(r.error().Message(), c.want) << c.network << " concurrent " << concurrent;
    }
  }
  SetTcpConcurrent(false);
}

// An IPv4 literal cannot serve tcp6. The lookup's error is wrapped, with its text in the outer
// message and the original still reachable through Cause().
TEST(DialContextTest, ResolutionErrorKeepsItsCause) {
  auto r = zelk::testing::RunTask([&]() -> netio::Task<Result<netio::ConnPtr>> {
    co_return co_await DialContext(Context(), "tcp6", "192.0.2.1:80");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dns resolve failed: ip version error");
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(r.error().Cause()->Message(), "ip version error");
}

TEST(DialContextTest, ContextBoundsAHangingConnect) {
  RawListener slow(false, 0, 0);
  ASSERT_TRUE(slow.ok());
  // With the queue full the connect gets no answer, so the 200 ms deadline is what has to end it.
  ASSERT_TRUE(slow.FillBacklog());
  auto r = zelk::testing::RunTask([&]() -> netio::Task<Result<netio::ConnPtr>> {
    auto [ctx, cancel] = WithTimeout(Context(), milliseconds(200));
    co_return co_await DialContext(ctx, "tcp", "127.0.0.1:" + std::to_string(slow.port));
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kDeadlineExceeded)) << r.error().Message();
}

// A loopback connect that the system has made within the call still fails a dial whose context
// has ended.
TEST(DialContextTest, AnEndedContextFailsALoopbackDialThatConnectedAtOnce) {
  RawListener listener(false, 0);
  ASSERT_TRUE(listener.ok());
  auto r = zelk::testing::RunTask([&]() -> netio::Task<Result<netio::ConnPtr>> {
    auto [ctx, cancel] = WithCancel(Context());
    // Cancelled before the dial starts, so the outcome does not hang on timing.
    cancel();
    co_return co_await DialContext(ctx, "tcp", "127.0.0.1:" + std::to_string(listener.port));
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled)) << r.error().Message();
}

// The dialed socket is non-blocking without asio being asked to make it so: a read with
// nothing to read ends at its deadline instead of holding the thread, and what the peer
// sends arrives.
TEST(DialContextTest, ADialedConnectionWaitsWithoutBlockingItsThread) {
  RawListener listener(false, 0);
  ASSERT_TRUE(listener.ok());
  struct Seen {
    bool nonBlocking = false, noDelay = false, timedOut = false, received = false;
  };
  auto seen = zelk::testing::RunTask([&]() -> netio::Task<Seen> {
    Seen out;
    auto conn = co_await DialContext(Context(), "tcp", "127.0.0.1:" + std::to_string(listener.port));
    if (!conn) co_return out;
    // The handshake is already complete, so this blocking accept returns at once.
    const int peer = ::accept(listener.fd, nullptr, nullptr);
    {
      auto lease = (*conn)->NativeHandle();
      out.nonBlocking = (::fcntl(lease.Get(), F_GETFL) & O_NONBLOCK) != 0;
      int on = 0;
      socklen_t len = sizeof on;
      out.noDelay = ::getsockopt(lease.Get(), IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on == 1;
    }
    std::array<std::byte, 4> b{};
    (void)(*conn)->SetReadDeadline(Clock::now() + milliseconds(50));
    auto idle = co_await (*conn)->Read(b);
    out.timedOut = !idle && idle.error().Is(ErrorKind::kTimeout);
    (void)(*conn)->SetReadDeadline(netio::kNoDeadline);
    if (peer >= 0 && ::send(peer, "ping", 4, 0) == 4) {
      // The four bytes may come in pieces; ReadFull waits until the buffer is full.
      auto n = co_await netio::ReadFull(**conn, b);
      out.received = n && std::memcmp(b.data(), "ping", 4) == 0;
    }
    if (peer >= 0) ::close(peer);
    (void)(*conn)->Close();
    co_return out;
  });
  EXPECT_TRUE(seen.nonBlocking);
  EXPECT_TRUE(seen.noDelay);
  EXPECT_TRUE(seen.timedOut);
  EXPECT_TRUE(seen.received);
}

}  // namespace
}  // namespace zelk::dialer

namespace zelk::dialer {
namespace {

// Many racing dials at once on a pool of I/O threads, each caller on its own strand, with the
// secondary family winning at the tick: the racers, the tick and the late closes cross
// threads.
TEST(DualStackTest, ConcurrentRacesOnAThreadPool) {
  DualListeners l(true, true, /*slowV4=*/true);
  ASSERT_NE(l.port, 0);
  Runtime rt(4);
  rt.Start();
  constexpr int kDials = 16;
  std::vector<std::future<std::string>> results;
  auto resolver =
      std::make_shared<FixedResolver>(std::vector<resolver::IPAddr>{make_address("127.0.0.1"), make_address("::1")});
  for (int i = 0; i < kDials; ++i) {
    std::promise<std::string> done;
    // The future has to be taken before the promise is moved into the coroutine.
    results.push_back(done.get_future());
    // co_spawn keeps the lambda, and with it the promise, until the coroutine ends. The listeners
    // and resolver are captured by reference and have to stay until the futures are read.
    boost::asio::co_spawn(
        rt.MakeStrand(),
        [&, done = std::move(done)]() mutable -> netio::Task<void> {
          auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(3));
          auto conn = co_await DialContext(ctx, "tcp", "dual.test:" + std::to_string(l.port),
                                           {WithResolver(resolver), WithPreferIPv4()});
          if (!conn) {
            done.set_value(conn.error().Message());
            co_return;
          }
          done.set_value((*conn)->RemoteAddr().ip->to_string());
          (void)(*conn)->Close();
        },
        boost::asio::detached);
  }
  // get() blocks until that dial is done, so the runtime is stopped after all have reported.
  for (auto& r : results) EXPECT_EQ(r.get(), "::1");
  rt.Stop();
}

// Keep-alive goes on a dialled socket whose peer is across a network, not on one whose peer
// is this system's loopback. 10.99.0.1 sits on the namespace's loopback device but is not a
// loopback address: it stands for a remote peer.
TEST(DialKeepAliveTest, SetOnDialsButToLoopbackPeers) {
  // The body reports by its returned string, empty for success, and the expectation on it follows
  // after the namespace run.
  auto r = zelk::testing::RunInNetns(
      {"ip link set lo up", "ip addr add 10.99.0.1/32 dev lo"},
      [](const zelk::testing::Runner&) -> std::string {
        // Bound to any address, one listener serves both peers. Nothing accepts: the backlog of 16
        // lets the kernel complete the handshakes by itself.
        const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        socklen_t len = sizeof any;
        if (::bind(l, reinterpret_cast<sockaddr*>(&any), len) != 0 || ::listen(l, 16) != 0 ||
            ::getsockname(l, reinterpret_cast<sockaddr*>(&any), &len) != 0) {
          return "listen failed";
        }
        const std::string port = std::to_string(ntohs(any.sin_port));
        struct Case {
          std::string ip;
          int keepAlive;
        };
        std::string out;
        for (const auto& c : std::vector<Case>{{"127.0.0.1", 0}, {"10.99.0.1", 1}}) {
          const int got = zelk::testing::RunTask([&]() -> netio::Task<int> {
            auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(3));
            auto conn = co_await DialContext(ctx, "tcp", c.ip + ":" + port, {});
            // -1 marks a failed dial or an unread option, apart from the expected 0 and 1.
            if (!conn) co_return -1;
            int on = -1;
            socklen_t n = sizeof on;
            if (auto lease = (*conn)->NativeHandle()) ::getsockopt(lease.Get(), SOL_SOCKET, SO_KEEPALIVE, &on, &n);
            (void)(*conn)->Close();
            co_return on;
          });
          // Collects mismatches instead of stopping, so one run reports both peers.
          if (got != c.keepAlive) out += c.ip + ": SO_KEEPALIVE " + std::to_string(got) + "; ";
        }
        ::close(l);
        return out;
      },
      {});
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

}  // namespace
}  // namespace zelk::dialer
