// The JLS listener of an inbound: a JLS client is accepted, a probe reaches the real site
// through the kernel's tunnel (here a tunnel that echoes) with the configured proxy.
#include "kernel/listener/jls/jls.h"

#include <gtest/gtest.h>

#include "kernel/listener/testing/fake_tunnel.h"
#include "kernel/transport/jls/client.h"

namespace zelk::listener::jls {
namespace {

using listener::testing::FakeTunnel;
using listener::testing::Loop;

std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// SNI and ALPN stay unset, so the tests also cover what is derived or defaulted without them.
Settings JLSSettings() {
  Settings s;
  s.Enable = true;
  s.Users = {{"alice", "secret"}};
  s.Dest = "site.test:443";
  s.Proxy = "FALLBACK";
  return s;
}

TEST(JLSListener, SettingsErrorsPassThrough) {
  Settings s = JLSSettings();
  s.Dest = "";
  EXPECT_EQ(New(nullptr, s).error().Message(), "jls: dest is required");
  // The tunnel is null here too: building the configuration dials nothing, so it succeeds without
  // one.
  auto b = New(nullptr, JLSSettings());
  ASSERT_TRUE(b);
  // With no SNI set, the server name is the host part of Dest: "site.test:443" gives "site.test".
  EXPECT_EQ((*b)->Config()->TLSConfig.serverName, "site.test");
}

TEST(JLSListener, AcceptsClientsAndRelaysProbesThroughTheTunnel) {
  Loop loop;
  auto tunnel = std::make_shared<FakeTunnel>(loop.Executor());
  auto builder = New(tunnel, JLSSettings());
  ASSERT_TRUE(builder);
  // Port 0 lets the system pick a free port; the clients below use the address read back from the
  // listener.
  auto raw =
      netio::ListenTCP(loop.Executor(), netio::Addr::FromIP("tcp", boost::asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(raw);
  auto listener = (*builder)->NewListener(*raw);
  const netio::Addr at = listener->LocalAddr();

  // The first Accept starts the accept loop.
  auto accepted = std::async(std::launch::async, [&] {
    return loop.Run([](std::shared_ptr<netio::TcpListener> l) -> netio::Task<std::string> {
      auto a = co_await l->Accept();
      if (!a) co_return a.error().Message();
      auto user = zelk::jls::UserFromConn(a->conn);
      (void)a->conn->Close();
      co_return user.first;
    }(listener));
  });
  // The probe: plain bytes come back from the (echoing) real site; Accept never sees it.
  std::string echoed = loop.Run([](netio::Addr at) -> netio::Task<std::string> {
    auto c = co_await netio::DialTCP(at);
    if (!c) co_return "dial failed";
    (void)co_await (*c)->Write(Bytes("not a hello\r\n"));
    std::array<std::byte, 64> b{};
    std::string got;
    // TCP may deliver the echo in pieces, so reading goes on until all 13 bytes of "not a
    // hello\r\n" are there. An error or a close ends the loop early, and the comparison below then
    // fails on the shorter text.
    while (got.size() < 13) {
      auto n = co_await (*c)->Read(b);
      if (!n) break;
      got.append(reinterpret_cast<char*>(b.data()), *n);
    }
    (void)(*c)->Close();
    co_return got;
  }(at));
  if (echoed == "dial failed" || echoed.empty()) FAIL() << echoed;

  auto client = loop.Run([](netio::Addr at) -> netio::Task<std::string> {
    auto c = co_await netio::DialTCP(at);
    if (!c) co_return "dial failed";
    // The client gets a pointer to config, which stays valid across the co_await because config is
    // a local of this coroutine.
    auto config = zelk::jls::NewClientConfig("site.test", "alice", "secret", std::nullopt).value();
    config.ClientFingerprint = "chrome";
    auto conn = co_await zelk::jls::NewClient(Context::Background(), *c, &config);
    if (!conn) co_return conn.error().Message();
    (void)(*conn)->Close();
    co_return "ok";
  }(at));
  EXPECT_EQ(client, "ok");
  // The probe connected first, yet the first accepted connection belongs to alice, so the probe
  // was never handed out. get() also waits for the accepting thread.
  EXPECT_EQ(accepted.get(), "alice");
  EXPECT_EQ(echoed, "not a hello\r\n");
  ASSERT_TRUE(tunnel->WaitTCP(1));
  // This is the probe's fallback connection. Its host and port come from Dest and its special
  // proxy from Proxy, which shows that the settings reach the tunnel dialer.
  auto m = tunnel->TCPConns()[0].metadata;
  EXPECT_EQ(m->Type, api::Type::Inner);
  EXPECT_EQ(m->SpecialProxy, "FALLBACK");
  EXPECT_EQ(m->Host, "site.test");
  EXPECT_EQ(m->DstPort, 443);
  (void)listener->Close();
}

}  // namespace
}  // namespace zelk::listener::jls
