// The session before and after its handshake's reach: no data key yet, a server that never
// answers over TCP, and Close.
#include "kernel/transport/openvpn/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/deadline/deadline.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::transport::openvpn {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<ClientConfig> Config(std::string proto) {
  auto c = std::make_shared<ClientConfig>();
  c->RemoteHost = "192.0.2.1";
  c->RemotePort = 1194;
  c->Proto = std::move(proto);
  c->CA = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  c->Username = "u";
  EXPECT_TRUE(c->Prepare());
  return c;
}

TEST(OpenVPNClient, BeforeAndAfterTheSession) {
  testing::RunTask([]() -> Task<void> {
    auto [near, far] = deadline::Pipe();
    auto ex = co_await boost::asio::this_coro::executor;
    EXPECT_EQ(Client::New(Config("tcp"), nullptr, ex).error().Message(), "nil openvpn packet io");
    // The silent server reads everything and answers nothing.
    boost::asio::co_spawn(
        ex,
        [far]() -> Task<void> {
          std::array<std::byte, 2048> b;
          while (co_await far->Read(b)) {
          }
        },
        boost::asio::detached);
    auto c = *Client::New(Config("tcp"), NewStreamPacketIO(near), ex);
    auto w = co_await c->WriteIPPacket(Context(), Bytes{0x45});
    EXPECT_EQ(w.error().Message(), "openvpn data channel is not ready");
    // Over TCP the reset is not resent: the wait ends with the caller's deadline.
    auto [hctx, cancel] = WithTimeout(Context(), 200ms);
    auto h = co_await c->Handshake(hctx);
    EXPECT_FALSE(h);
    if (h) co_return;
    EXPECT_EQ(h.error().Message(), "read hard reset response after 0 retransmits: context deadline exceeded");
    c->Close();
    c->Close();
    auto r = co_await c->ReadIPPacket(Context());
    EXPECT_EQ(r.error().Message(), "use of closed network connection");
    (void)far->Close();
  });
}

}  // namespace
}  // namespace zelk::transport::openvpn
