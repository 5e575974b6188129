// The client and server halves on the kernel's multi-threaded runtime: the sessions run on
// the strands of their connections, the streams are used from strands of their own, and
// Close comes from yet another thread while data flows.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/netio/tcp.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/testing/read_all.h"
#include "kernel/transport/mux/client.h"
#include "kernel/transport/mux/test_support.h"

namespace zelk::mux {
namespace {

using namespace std::chrono_literals;

// Sends every dial to the one test server and ignores the requested address; the destination of a
// stream travels inside the mux protocol instead.
class TcpDialer final : public api::Dialer {
 public:
  explicit TcpDialer(netio::Addr server) : server_(std::move(server)) {}
  netio::Task<Result<netio::ConnPtr>> DialContext(Context, std::string, std::string) override {
    co_return co_await netio::DialTCP(server_);
  }
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context, std::string, std::string, api::AddrPort) override {
    co_return Fail(Error("no udp"));
  }

 private:
  netio::Addr server_;
};

TEST(ThreadsTest, StreamsOnManyStrandsAndCloseFromAnotherThread) {
  for (std::string protocol : {"smux", "yamux", "h2mux"}) {
    SCOPED_TRACE(protocol);
    Runtime rt(3);
    rt.Start();
    // Port 0 lets the system choose a free port; the dialer later gets the real one from
    // LocalAddr.
    auto listener = *netio::ListenTCP(rt.MakeStrand(), *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
    std::atomic<int> serving{0};
    boost::asio::co_spawn(
        rt.MakeStrand(),
        [listener, &serving]() -> netio::Task<void> {
          // Runs until Accept fails, which closing the listener at the end of the test brings
          // about.
          for (;;) {
            auto a = co_await listener->Accept();
            if (!a) co_return;
            // Raised before the serving coroutine starts and lowered after ServeConn returns, so
            // zero means that no accepted connection is still being served.
            ++serving;
            boost::asio::co_spawn(
                a->executor,
                [conn = a->conn, &serving]() -> netio::Task<void> {
                  (void)co_await ServeConn(conn, testsupport::EchoHandler);
                  --serving;
                },
                boost::asio::detached);
          }
        },
        boost::asio::detached);
    // With at most two connections, the 16 streams below have to share sessions, so several
    // strands use one session at once.
    auto client = *Client::New(
        {.dialer = std::make_shared<TcpDialer>(listener->LocalAddr()), .protocol = protocol, .max_connections = 2});
    constexpr int kStreams = 16;
    std::atomic<int> good{0}, done{0};
    std::string data(64 * 1024, 'd');
    for (int i = 0; i < kStreams; ++i) {
      boost::asio::co_spawn(
          rt.MakeStrand(),
          [&]() -> netio::Task<void> {
            auto c = co_await client->DialContext(Context::Background(), netio::Addr::FromFqdn("tcp", "x.test", 80));
            if (c) {
              // Writing gets its own strand so the echo can be read while data still goes out. The
              // half-close afterwards is what makes EchoHandler finish, and without it ReadAll
              // would never see an end.
              boost::asio::co_spawn(
                  rt.MakeStrand(),
                  [c = *c, &data]() -> netio::Task<void> {
                    (void)co_await c->Write(std::as_bytes(std::span(data)));
                    (void)c->CloseWrite();
                  },
                  boost::asio::detached);
              if (co_await testing::ReadAll(*c) == data) ++good;
            }
            // Counted even when the dial failed or the echo differed, so the wait below ends early
            // and good shows the shortfall.
            ++done;
          },
          boost::asio::detached);
    }
    auto start = Clock::now();
    while (done < kStreams && Clock::now() - start < 20s) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(good.load(), kStreams);

    // Streams that wait for data when the client is reset fail instead of hanging. The reset
    // comes once all of them are open: a stream dialled after it takes a new connection.
    std::atomic<int> opened{0}, failed{0};
    for (int i = 0; i < 4; ++i) {
      boost::asio::co_spawn(
          rt.MakeStrand(),
          [&]() -> netio::Task<void> {
            auto c = co_await client->DialContext(Context::Background(), netio::Addr::FromFqdn("tcp", "x.test", 80));
            if (!c) {
              ++failed;
              co_return;
            }
            std::array<std::byte, 16> b{};
            (void)co_await (*c)->Write(std::as_bytes(std::span("x", 1)));
            ++opened;
            // The first Read returns the echoed "x"; the next one has no data to come and stays
            // pending until the reset.
            while (co_await (*c)->Read(b)) {
            }
            ++failed;
          },
          boost::asio::detached);
    }
    start = Clock::now();
    while (opened + failed < 4 && Clock::now() - start < 20s) std::this_thread::sleep_for(5ms);
    // A stream that opened and then failed would count twice and make the sum exceed 4, so this
    // also catches streams lost before the reset.
    EXPECT_EQ(opened + failed, 4) << "the streams did not open";
    // Called from the test's own thread, while the streams wait on the runtime's threads.
    client->Reset();
    start = Clock::now();
    while (failed < 4 && Clock::now() - start < 10s) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(failed.load(), 4);
    // The server's sessions end when the client's connections do.
    start = Clock::now();
    while (serving > 0 && Clock::now() - start < 10s) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(serving.load(), 0);
    (void)listener->Close();
    // Comes after the wait for serving, so the sessions can wind down while the runtime still runs
    // their coroutines.
    rt.Stop();
  }
}

}  // namespace
}  // namespace zelk::mux
