#include "kernel/common/net/relay.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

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
};

class RelayTest : public ::testing::TestWithParam<RelayCase> {};

void ShrinkReceiveBuffer(const ConnPtr& c) {
  int size = 32 << 10;
  ::setsockopt(c->NativeHandle().Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

struct RunningRelay {
  ConnPtr client;
  ConnPtr server;
  std::shared_ptr<bool> done;  // set when the relay has returned
};

// A client and a server with a relay between them, running on this executor. A slow client
// keeps the relay's send queue toward it full.
Task<RunningRelay> StartRelay(bool opaque, bool slow_client) {
  auto [client, inbound] = co_await testing::TcpPair();
  auto [outbound, server] = co_await testing::TcpPair();
  if (slow_client) ShrinkReceiveBuffer(client);
  if (opaque) {
    inbound = std::make_shared<OpaqueConn>(inbound);
    outbound = std::make_shared<OpaqueConn>(outbound);
  }
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [](ConnPtr l, ConnPtr r, std::shared_ptr<bool> d) -> Task<void> {
        co_await Relay(l, r);
        *d = true;
      }(inbound, outbound, done),
      asio::detached);
  co_return RunningRelay{client, server, done};
}

TEST_P(RelayTest, HalfCloseStillDeliversTheReply) {
  bool opaque = GetParam().opaque;
  testing::RunTask([opaque]() -> Task<void> {
    auto [client, server, relay] = co_await StartRelay(opaque, false);
    auto ex = co_await asio::this_coro::executor;
    bool& relay_done = *relay;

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

// The server ends its connection with a reset or with a FIN: the client meets the same end, so
// that a download cut on the way never looks complete.
TEST_P(RelayTest, TheServersEndReachesTheClientAsItWas) {
  bool opaque = GetParam().opaque;
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "FIN");
    testing::RunTask([opaque, reset]() -> Task<void> {
      auto [client, inbound] = co_await testing::TcpPair();
      auto [outbound, server] = co_await testing::TcpPair();
      if (opaque) {
        inbound = std::make_shared<OpaqueConn>(inbound);
        outbound = std::make_shared<OpaqueConn>(outbound);
      }
      if (reset) {
        linger lg{1, 0};
        ::setsockopt(server->NativeHandle().Get(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
      }
      (void)server->Close();
      if (!reset) CO_ASSERT_TRUE(client->CloseWrite());  // the other direction ends too
      co_await Relay(inbound, outbound);
      std::array<std::byte, 8> buf{};
      auto r = co_await client->Read(buf);
      CO_ASSERT_FALSE(r);
      if (reset) {
        EXPECT_NE(r.error().Kind(), ErrorKind::kEof);
        EXPECT_NE(r.error().Message().find("reset"), std::string::npos) << r.error().Message();
      } else {
        EXPECT_EQ(r.error().Kind(), ErrorKind::kEof) << r.error().Message();
      }
    });
  }
}

int Unacknowledged(const ConnPtr& c) {
  int queued = -1;
  ::ioctl(c->NativeHandle().Get(), SIOCOUTQ, &queued);
  return queued;
}

Task<void> Pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The server writes `size` bytes, waits until the relay's socket has taken them all, then
// resets its connection.
Task<void> AnswerThenReset(ConnPtr server, size_t size) {
  std::string answer(size, 'a');
  for (size_t i = 0; i < size; ++i) answer[i] = static_cast<char>('a' + i % 23);
  CO_ASSERT_TRUE(co_await server->Write(AsBytes(answer)));
  for (int i = 0; i < 6000 && Unacknowledged(server) > 0; ++i) co_await Pause(std::chrono::milliseconds(5));
  EXPECT_EQ(Unacknowledged(server), 0);
  linger lg{1, 0};
  ::setsockopt(server->NativeHandle().Get(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  (void)server->Close();
}

// A server that answers in full and then resets, to a client that reads slowly: the bytes the
// relay already took reach the client, and only then the reset.
TEST_P(RelayTest, AResetAfterTheAnswerLosesNoneOfIt) {
  bool opaque = GetParam().opaque;
  testing::RunTask([opaque]() -> Task<void> {
    auto [client, server, relay] = co_await StartRelay(opaque, true);
    auto ex = co_await asio::this_coro::executor;
    bool& relay_done = *relay;
    constexpr size_t kSize = 6 << 20;
    asio::co_spawn(ex, AnswerThenReset(server, kSize), asio::detached);

    std::string got;
    std::array<std::byte, 16 << 10> buf{};
    Result<size_t> r = size_t{0};
    for (;;) {
      r = co_await client->Read(buf);
      if (!r) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *r);
      co_await Pause(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(got.size(), kSize);
    size_t wrong = 0;
    for (size_t i = 0; i < got.size(); ++i) wrong += got[i] != static_cast<char>('a' + i % 23);
    EXPECT_EQ(wrong, 0u);
    EXPECT_NE(r.error().Kind(), ErrorKind::kEof);
    EXPECT_NE(r.error().Message().find("reset"), std::string::npos) << r.error().Message();
    for (int i = 0; i < 2000 && !relay_done; ++i) co_await Pause(std::chrono::milliseconds(5));
    EXPECT_TRUE(relay_done);
  });
}

// A client that never reads is not held for ever: once its queue stops draining, it is reset.
TEST_P(RelayTest, AClientThatNeverReadsIsResetAfterAStall) {
  bool opaque = GetParam().opaque;
  testing::RunTask([opaque]() -> Task<void> {
    auto [client, server, relay] = co_await StartRelay(opaque, true);
    bool& relay_done = *relay;
    co_await AnswerThenReset(server, 256 << 10);
    for (int i = 0; i < 6000 && !relay_done; ++i) co_await Pause(std::chrono::milliseconds(5));
    CO_ASSERT_TRUE(relay_done);
    size_t got = 0;
    std::array<std::byte, 16 << 10> buf{};
    Result<size_t> r = size_t{0};
    while ((r = co_await client->Read(buf))) got += *r;
    EXPECT_LT(got, size_t{256} << 10);  // the unsent rest was dropped with the reset
    EXPECT_NE(r.error().Message().find("reset"), std::string::npos) << r.error().Message();
  });
}

INSTANTIATE_TEST_SUITE_P(CopyPaths, RelayTest,
                         ::testing::Values(RelayCase{"splice", false}, RelayCase{"buffers", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelk::net
