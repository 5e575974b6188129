#include "kernel/common/net/relay.h"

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

 private:
  ConnPtr inner_;
};

struct RelayCase {
  const char* name;
  bool opaque;  // wrap both relay ends so the copy loop cannot splice
};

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
        [](ConnPtr l, ConnPtr r, bool& done) -> Task<void> {
          co_await Relay(l, r);
          done = true;
        }(inbound, outbound, relay_done),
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

TEST_P(RelayTest, FailedDirectionClosesBothEnds) {
  bool opaque = GetParam().opaque;
  testing::RunTask([opaque]() -> Task<void> {
    auto [client, inbound] = co_await testing::TcpPair();
    auto [outbound, server] = co_await testing::TcpPair();
    if (opaque) {
      inbound = std::make_shared<OpaqueConn>(inbound);
      outbound = std::make_shared<OpaqueConn>(outbound);
    }
    // The server resets its connection: a read error on the relay's right side.
    linger lg{1, 0};
    ::setsockopt(server->NativeHandle().Get(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    (void)server->Close();
    co_await Relay(inbound, outbound);
    // The client sees its connection end: the relay closed the left side.
    std::array<std::byte, 8> buf{};
    auto r = co_await client->Read(buf);
    EXPECT_FALSE(r);
  });
}

INSTANTIATE_TEST_SUITE_P(CopyPaths, RelayTest,
                         ::testing::Values(RelayCase{"splice", false}, RelayCase{"buffers", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelk::net
