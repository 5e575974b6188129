#include "kernel/common/net/relay.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/read_all.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"

namespace zelk::net {
namespace {

namespace asio = boost::asio;
using netio::ConnPtr;
using netio::Task;

std::span<const std::byte> AsBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// A wrapper the copy loop cannot bypass, so bytes take the pooled-buffer path.
class OpaqueConn final : public netio::Conn {
 public:
  explicit OpaqueConn(ConnPtr inner) : inner_(std::move(inner)) {}
  Task<Result<size_t>> Read(std::span<std::byte> p) override { return inner_->Read(p); }
  Task<Result<size_t>> Write(std::span<const std::byte> p) override { return inner_->Write(p); }
  Result<void> Close() override { return inner_->Close(); }
  Result<void> CloseWrite() override { return inner_->CloseWrite(); }
  bool SupportsCloseWrite() const override { return true; }
  netio::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  ConnPtr Upstream() const override { return inner_; }  // never bypassed: not replaceable

 private:
  ConnPtr inner_;
};

struct RelayCase {
  const char* name;
  bool opaque;  // wrap both relay ends so the copy loop cannot splice
  RightFirst right_first = RightFirst::kWait;
};

// How the case's relay takes the outbound's first bytes.
RightFirst RightFirstOfCase() { return ::testing::TestWithParam<RelayCase>::GetParam().right_first; }

class RelayTest : public ::testing::TestWithParam<RelayCase> {};

TEST_P(RelayTest, HalfCloseStillDeliversTheReply) {
  bool opaque = GetParam().opaque;
  testing::RunTask([opaque]() -> Task<void> {
    auto [client, inbound] = co_await testing::TcpPair();
    auto [outbound, server] = co_await testing::TcpPair();
    if (opaque) {
      inbound = std::make_shared<OpaqueConn>(inbound);
      outbound = std::make_shared<OpaqueConn>(outbound);
    }
    auto ex = co_await asio::this_coro::executor;
    bool relay_done = false;
    asio::co_spawn(
        ex,
        [](ConnPtr l, ConnPtr r, bool& done, RightFirst first) -> Task<void> {
          co_await Relay(l, r, LeftFirst::kWait, first);
          done = true;
        }(inbound, outbound, relay_done, RightFirstOfCase()),
        asio::detached);

    std::string request(1 << 20, 'q');
    CO_ASSERT_TRUE(co_await client->Write(AsBytes(request)));
    CO_ASSERT_TRUE(client->CloseWrite());
    std::string got = co_await testing::ReadAll(server);  // ends at the relayed half-close
    EXPECT_EQ(got.size(), request.size());
    EXPECT_FALSE(relay_done);  // the reply direction is still open
    CO_ASSERT_TRUE(co_await server->Write(AsBytes("reply after half-close")));
    CO_ASSERT_TRUE(server->CloseWrite());
    EXPECT_EQ(co_await testing::ReadAll(client), "reply after half-close");
    for (int i = 0; i < 100 && !relay_done; ++i) {
      asio::steady_timer t(ex, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(relay_done);
  });
}

Task<void> Pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

void ResetOnClose(const ConnPtr& c) {
  linger lg{1, 0};
  ::setsockopt(c->NativeHandle().Get(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
}

// Bytes the socket has not had acknowledged yet.
int Unacknowledged(const ConnPtr& c) {
  int queued = -1;
  ::ioctl(c->NativeHandle().Get(), SIOCOUTQ, &queued);
  return queued;
}

// Reads until the stream ends or fails: the bytes, and how it ended.
Task<std::pair<std::string, Error>> ReadToTheEnd(ConnPtr c) {
  std::string got;
  std::array<std::byte, 16 << 10> buf{};
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r) co_return std::pair{std::move(got), std::move(r.error())};
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
}

struct Ends {
  ConnPtr client, inbound, outbound, server;
};

Task<Ends> TwoPairs(bool opaque) {
  auto [client, inbound] = co_await testing::TcpPair();
  auto [outbound, server] = co_await testing::TcpPair();
  if (opaque) {
    inbound = std::make_shared<OpaqueConn>(inbound);
    outbound = std::make_shared<OpaqueConn>(outbound);
  }
  co_return Ends{client, inbound, outbound, server};
}

// Relays the pair's middle ends in a task of their own; the flag is raised when it returns.
std::shared_ptr<bool> StartRelay(const asio::any_io_executor& ex, const Ends& e) {
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(
      ex,
      [](Ends e, std::shared_ptr<bool> d, RightFirst first) -> Task<void> {
        co_await Relay(e.inbound, e.outbound, LeftFirst::kWait, first);
        *d = true;
      }(e, done, RightFirstOfCase()),
      asio::detached);
  return done;
}

// The server ends its connection with a reset or with a FIN: the client meets the same end, so
// that a download cut on the way never looks complete.
TEST_P(RelayTest, TheServersEndReachesTheClientAsItWas) {
  bool opaque = GetParam().opaque;
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "FIN");
    testing::RunTask([opaque, reset]() -> Task<void> {
      auto e = co_await TwoPairs(opaque);
      if (reset) ResetOnClose(e.server);
      (void)e.server->Close();
      if (!reset) CO_ASSERT_TRUE(e.client->CloseWrite());  // the other direction ends too
      co_await Relay(e.inbound, e.outbound, LeftFirst::kWait, RightFirstOfCase());
      auto [got, end] = co_await ReadToTheEnd(e.client);
      EXPECT_EQ(got, "");
      if (reset) {
        EXPECT_NE(end.Kind(), ErrorKind::kEof);
        EXPECT_NE(end.Message().find("reset"), std::string::npos) << end.Message();
      } else {
        EXPECT_EQ(end.Kind(), ErrorKind::kEof) << end.Message();
      }
    });
  }
}

// A server that answers in full and then resets, to a client that has not read yet: the relay
// ends at once (its connection leaves the table), and the answer still reaches the client
// whole, and only then the reset.
TEST_P(RelayTest, AResetAfterTheAnswerEndsTheRelayAndLosesNoneOfIt) {
  bool opaque = GetParam().opaque;
  testing::RunTask([opaque]() -> Task<void> {
    auto e = co_await TwoPairs(opaque);
    // Room for the whole answer between the relay's send queue and the client's receive
    // queue, so the relay can take it all while the client reads nothing.
    int room = 4 << 20;
    ::setsockopt(e.inbound->NativeHandle().Get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    int small = 16 << 10;
    ::setsockopt(e.client->NativeHandle().Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    constexpr size_t kSize = 256 << 10;
    std::string answer(kSize, 'a');
    for (size_t i = 0; i < kSize; ++i) answer[i] = static_cast<char>('a' + i % 23);
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](ConnPtr server, std::string answer) -> Task<void> {
          CO_ASSERT_TRUE(co_await server->Write(AsBytes(answer)));
          for (int i = 0; i < 6000 && Unacknowledged(server) > 0; ++i) co_await Pause(std::chrono::milliseconds(5));
          EXPECT_EQ(Unacknowledged(server), 0);
          ResetOnClose(server);
          (void)server->Close();
        }(e.server, answer),
        asio::detached);

    // Returns while the client still has everything to read.
    co_await Relay(e.inbound, e.outbound, LeftFirst::kWait, RightFirstOfCase());

    auto [got, end] = co_await ReadToTheEnd(e.client);
    EXPECT_EQ(got.size(), kSize);
    EXPECT_TRUE(got == answer) << "the relayed bytes differ";
    EXPECT_NE(end.Kind(), ErrorKind::kEof);
    EXPECT_NE(end.Message().find("reset"), std::string::npos) << end.Message();
  });
}

// A slow client that reads through a long answer after the relay has ended gets all of it.
TEST_P(RelayTest, ASlowClientGetsTheWholeAnswerBeforeTheReset) {
  bool opaque = GetParam().opaque;
  testing::RunTask([opaque]() -> Task<void> {
    auto e = co_await TwoPairs(opaque);
    int small = 32 << 10;
    ::setsockopt(e.client->NativeHandle().Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto ex = co_await asio::this_coro::executor;
    auto relay_done = StartRelay(ex, e);
    constexpr size_t kSize = 4 << 20;
    asio::co_spawn(
        ex,
        [](ConnPtr server) -> Task<void> {
          std::string answer(kSize, 'z');
          CO_ASSERT_TRUE(co_await server->Write(AsBytes(answer)));
          for (int i = 0; i < 12000 && Unacknowledged(server) > 0; ++i) co_await Pause(std::chrono::milliseconds(5));
          ResetOnClose(server);
          (void)server->Close();
        }(e.server),
        asio::detached);
    size_t got = 0;
    std::array<std::byte, 8 << 10> buf{};
    Result<size_t> r = size_t{0};
    while ((r = co_await e.client->Read(buf))) {
      got += *r;
      co_await Pause(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(got, kSize);
    EXPECT_NE(r.error().Message().find("reset"), std::string::npos) << r.error().Message();
    for (int i = 0; i < 2000 && !*relay_done; ++i) co_await Pause(std::chrono::milliseconds(5));
    EXPECT_TRUE(*relay_done);
  });
}

// Polls the descriptor until `ready` holds for its events (0 asked: errors and hang-ups only).
Task<bool> Eventually(int fd, short events, bool (*ready)(int fd, short revents)) {
  for (int i = 0; i < 6000; ++i) {
    pollfd p{fd, events, 0};
    (void)::poll(&p, 1, 0);
    if (ready(fd, p.revents)) co_return true;
    co_await Pause(std::chrono::milliseconds(5));
  }
  co_return false;
}

// A download to a slow client whose upstream resets while the relay waits to write to the
// client: the client's next small write (a window update) fails on the upstream first and
// resets it. The download direction then fails on its read, and the client must still get a
// reset, not a FIN that would pass the cut download off as whole.
TEST_P(RelayTest, AnUpstreamResetMetByTheClientsWriteStillResetsTheClient) {
  bool opaque = GetParam().opaque;
  testing::RunTask([opaque]() -> Task<void> {
    auto e = co_await TwoPairs(opaque);
    int small = 16 << 10;
    ::setsockopt(e.client->NativeHandle().Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(netio::Innermost(e.inbound)->NativeHandle().Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    auto ex = co_await asio::this_coro::executor;
    auto relay_done = StartRelay(ex, e);
    // More than every queue on the way holds; the write stays pending until the reset.
    asio::co_spawn(
        ex,
        [](ConnPtr server) -> Task<void> {
          (void)co_await server->Write(AsBytes(std::string(16 << 20, 'd')));
        }(e.server),
        asio::detached);
    // The relay holds bytes for the client it cannot write, and the upstream has more queued.
    const int outbound = netio::Innermost(e.outbound)->NativeHandle().Get();
    const int inbound = netio::Innermost(e.inbound)->NativeHandle().Get();
    CO_ASSERT_TRUE(co_await Eventually(inbound, POLLOUT, [](int, short revents) { return !(revents & POLLOUT); }));
    CO_ASSERT_TRUE(co_await Eventually(outbound, 0, [](int fd, short) {
      int queued = 0;
      return ::ioctl(fd, SIOCINQ, &queued) == 0 && queued > 0;
    }));
    ResetOnClose(e.server);
    (void)e.server->Close();
    CO_ASSERT_TRUE(co_await Eventually(outbound, 0, [](int, short revents) { return (revents & POLLERR) != 0; }));
    CO_ASSERT_TRUE(co_await e.client->Write(AsBytes("window update")));

    auto [got, end] = co_await ReadToTheEnd(e.client);
    EXPECT_GT(got.size(), 0u);
    EXPECT_NE(end.Kind(), ErrorKind::kEof) << "a cut download ended as a whole one after " << got.size() << " bytes";
    EXPECT_NE(end.Message().find("reset"), std::string::npos) << end.Message();
    for (int i = 0; i < 6000 && !*relay_done; ++i) co_await Pause(std::chrono::milliseconds(5));
    EXPECT_TRUE(*relay_done);
  });
}

// Both ends of a relay ending at the same moment, many times, on a strand of an io_context
// that four threads run (the two directions' reads complete on any of them): every relay
// ends, and an end that sent a FIN meets what its peer did, a FIN as a FIN and a reset as a
// reset (a client's upload cut by its reset must not look whole to the server).
TEST_P(RelayTest, BothEndsEndingAtOnceMeetEachOthersEnd) {
  enum End { kFin, kReset };
  struct Case {
    const char* name;
    End client, server;
  };
  for (const Case c : {Case{"fin both", kFin, kFin}, Case{"reset both", kReset, kReset},
                       Case{"fin and reset", kFin, kReset}, Case{"reset and fin", kReset, kFin}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
    auto done = asio::co_spawn(
        asio::make_strand(io),
        [](bool opaque, Case c) -> Task<void> {
          int wrong = 0;
          for (int round = 0; round < 100; ++round) {
            auto e = co_await TwoPairs(opaque);
            auto relay_done = StartRelay(co_await asio::this_coro::executor, e);
            const std::pair<ConnPtr, End> ends[] = {{e.client, c.client}, {e.server, c.server}};
            for (const auto& [conn, end] : ends) {
              if (end == kReset) ResetOnClose(conn);
            }
            // Both at once, with no turn of the relay between them, in either order.
            for (int k = 0; k < 2; ++k) {
              const auto& [conn, end] = ends[(k + round) % 2];
              if (end == kReset) {
                (void)conn->Close();
              } else {
                (void)::shutdown(conn->NativeHandle().Get(), SHUT_WR);
              }
            }
            for (int i = 0; i < 6000 && !*relay_done; ++i) co_await Pause(std::chrono::milliseconds(1));
            CO_ASSERT_TRUE(*relay_done);
            for (int i = 0; i < 2; ++i) {
              const auto& [conn, end] = ends[i];
              if (end == kReset) continue;
              const End peer = ends[1 - i].second;
              auto [got, how] = co_await ReadToTheEnd(conn);
              EXPECT_TRUE(got.empty());
              if ((how.Kind() == ErrorKind::kEof) != (peer == kFin) && ++wrong <= 3) {
                ADD_FAILURE() << "round " << round << ": the " << (i == 0 ? "client" : "server") << " met "
                              << how.Message() << " for its peer's " << (peer == kFin ? "FIN" : "reset");
              }
              (void)conn->Close();
            }
          }
          EXPECT_EQ(wrong, 0) << "of 100 rounds";
        }(GetParam().opaque, c),
        asio::use_future);
    done.get();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
}

INSTANTIATE_TEST_SUITE_P(CopyPaths, RelayTest,
                         ::testing::Values(RelayCase{"splice", false}, RelayCase{"buffers", true},
                                           RelayCase{"splice_outbound_waited_untried", false, RightFirst::kNothingYet}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelk::net
