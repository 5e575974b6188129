// The frame every stream adapter shares, through a protocol whose header is one line and
// waits for the server's one-byte answer: error wrapping, closing the raw connection when a
// later step fails, the context binding of the header step, and ResolveUDP's own error.
#include "kernel/adapter/outbound/v2stream/adapter.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/adapter/outbound/test_support.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::outbound::v2stream {
namespace {

// A minimal protocol for driving the frame. Its header step either fails at once or sends a line
// and waits for a byte that the silent server never sends, so a dial then hangs until its context
// ends.
class LineProtocol final : public StreamAdapter {
 public:
  static Result<std::shared_ptr<LineProtocol>> New(int port, bool refuse) {
    StreamOption o;
    o.Name = "line";
    o.Server = "127.0.0.1";
    o.Port = port;
    // The constructor is private, so make_shared cannot reach it.
    auto a = std::shared_ptr<LineProtocol>(new LineProtocol(NewBaseOption(o, api::AdapterType::Vmess, false), refuse));
    Profile p;
    p.protocol = Protocol::kVmess;
    // The layers are built before the adapter is handed out, as the frame requires. An empty
    // network name gives plain TCP without TLS.
    if (auto r = a->InitLayers(o, p); !r) return Fail(r.error());
    return a;
  }

 private:
  LineProtocol(BaseOption b, bool refuse) : StreamAdapter(std::move(b), ""), refuse_(refuse) {}
  netio::Task<Result<netio::ConnPtr>> streamConnContext(Context, netio::ConnPtr conn, api::MetadataPtr) override {
    if (refuse_) co_return Fail(Error("header refused"));
    std::string line = "HELLO\n";
    if (auto w = co_await conn->Write(std::as_bytes(std::span(line))); !w) co_return Fail(w.error());
    std::byte ack[1];
    // The step blocks here, which makes it the point that the context binding has to interrupt.
    if (auto r = co_await netio::ReadFull(*conn, ack); !r) co_return Fail(r.error());
    co_return conn;
  }
  Result<netio::PacketConnPtr> NewPacket(netio::ConnPtr, api::MetadataPtr) override {
    return Fail(Error("no packets"));
  }
  bool refuse_;
};

// Accepts one connection, never answers, and records when the client closed it.
struct SilentServer {
  std::shared_ptr<netio::TcpListener> ln;
  // Shared with the detached coroutine, which may outlive the struct that the test holds.
  std::shared_ptr<bool> closedByClient = std::make_shared<bool>(false);
};

netio::Task<SilentServer> StartSilentServer() {
  auto ex = co_await boost::asio::this_coro::executor;
  SilentServer s;
  // Port 0 lets the system pick a free port, which the tests read back from the listener.
  s.ln = *netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
  // Accepting runs detached so that the test can go on to dial on the same executor.
  boost::asio::co_spawn(
      ex,
      [ln = s.ln, closed = s.closedByClient]() -> netio::Task<void> {
        auto acc = co_await ln->Accept();
        if (!acc) co_return;
        boost::asio::co_spawn(
            acc->executor,
            [conn = acc->conn, closed]() -> netio::Task<void> {
              std::vector<std::byte> buf(64);
              // Discards whatever arrives, including the HELLO line, until a read fails, which is
              // how the client's close becomes visible.
              while (co_await conn->Read(buf)) {
              }
              *closed = true;
            },
            boost::asio::detached);
      },
      boost::asio::detached);
  co_return s;
}

netio::Task<void> LineSleep() {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(10));
  co_await t.async_wait(boost::asio::use_awaitable);
}

api::MetadataPtr LineTarget() {
  auto m = std::make_shared<api::Metadata>();
  m->Host = "target.example";
  m->DstPort = 80;
  return m;
}

// The header step is stuck waiting for its answer when the 200 ms run out. The dial must then
// report the deadline, not a read error, and still close the connection.
TEST(StreamAdapter, EndingContextEndsTheHeaderStepWithItsError) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    auto server = co_await StartSilentServer();
    auto a = LineProtocol::New(server.ln->LocalAddr().port, false);
    CO_ASSERT_TRUE(a);
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    auto conn = co_await (*a)->DialContext(ctx, LineTarget());
    cancel();
    CO_ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message(), (*a)->Addr() + " connect error: context deadline exceeded");
    // The close reaches the server some time after the dial returns, so the flag is polled for up
    // to 200 x 10 ms, about two seconds.
    for (int i = 0; i < 200 && !*server.closedByClient; ++i) co_await LineSleep();
    EXPECT_TRUE(*server.closedByClient);
    (void)server.ln->Close();
  });
}

// Uses a context without an end, so the close seen here comes from OpenStream's error path and not
// from the context binding.
TEST(StreamAdapter, FailedHeaderClosesTheRawConnection) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    auto server = co_await StartSilentServer();
    auto a = LineProtocol::New(server.ln->LocalAddr().port, true);
    CO_ASSERT_TRUE(a);
    auto conn = co_await (*a)->DialContext(Context::Background(), LineTarget());
    CO_ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message(), (*a)->Addr() + " connect error: header refused");
    EXPECT_EQ(conn.error().Cause(), nullptr) << "VMess and VLESS keep only the text";
    for (int i = 0; i < 200 && !*server.closedByClient; ++i) co_await LineSleep();
    EXPECT_TRUE(*server.closedByClient);
    (void)server.ln->Close();
  });
}

// Two failures on one adapter whose port has no listener: the dial error carries the server
// address, the lookup error does not.
TEST(StreamAdapter, DialFailureAndResolveFailure) {
  const int dead = zelk::testing::FreeLoopbackPort();
  auto a = LineProtocol::New(dead, false);
  ASSERT_TRUE(a);
  // The resolver answers with an empty address list, so looking up target.example fails.
  testing::ResolverSlots slots(std::make_shared<testing::CountingResolver>(std::vector<resolver::IPAddr>{}), nullptr);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto conn = co_await (*a)->DialContext(Context::Background(), LineTarget());
    CO_ASSERT_FALSE(conn);
    const std::string prefix = "127.0.0.1:" + std::to_string(dead) + " connect error: ";
    // Just the prefix is compared, because the rest is the system's wording of the refused
    // connection.
    EXPECT_EQ(conn.error().Message().substr(0, prefix.size()), prefix) << conn.error().Message();
    auto udp = LineTarget();
    udp->NetWork = api::NetWork::UDP;
    auto pc = co_await (*a)->ListenPacketContext(Context::Background(), udp);
    CO_ASSERT_FALSE(pc);
    // The lookup fails before the dead port is tried, hence no "connect error" in the text.
    EXPECT_EQ(pc.error().Message(), "can't resolve ip: no such host");
  });
}

}  // namespace
}  // namespace zelk::outbound::v2stream
