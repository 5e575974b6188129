// Snell and ShadowsocksR entries through the real core: curl's request and a DNS question over
// SOCKS5 UDP cross the mixed port, the core's outbound and our own server of the protocol
// (Debian ships neither), which runs on a thread of this test and reaches the local origin and
// dnsmasq for real.
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/ssr/test_server.h"
#include "kernel/common/net/relay.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "kernel/transport/snell/server.h"
#include "kernel/transport/snell/udp.h"
#include "tests/core/core_session.h"
#include "tests/outbound/socks_udp.h"

namespace zelk::testing {
namespace {

std::span<const std::byte> SnellE2EBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// A Snell server whose connect requests dial their (IP) target and whose UDP sessions relay to
// their targets from one socket per session.
struct SnellE2EServer {
  std::string psk;
  int version = 4;
  std::shared_ptr<netio::TcpListener> listener;
  std::atomic<int> accepted{0};

  static netio::Task<Result<netio::ConnPtr>> DialTarget(std::string host, uint16_t port) {
    auto to = outbound::ssrtest::SSRTestServer::TargetAddr("tcp", netio::JoinHostPort(host, port));
    if (!to) co_return Fail(Error("only IP targets"));
    co_return co_await netio::DialTCP(*to);
  }

  static netio::Task<void> RepliesBack(snell::SnellPtr s, netio::PacketConnPtr out) {
    std::vector<std::byte> b(snell::kUDPReadBufferSize);
    for (;;) {
      auto r = co_await out->ReadFrom(b);
      if (!r || !co_await snell::WritePacketResponse(*s, r->from, std::span(b).first(r->n))) break;
    }
    (void)s->Close();
  }

  static netio::Task<Result<void>> RelayDatagrams(snell::SnellPtr s) {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::ip::udp::socket sock(ex, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto out = netio::NewUdpConn(std::move(sock));
    boost::asio::co_spawn(ex, RepliesBack(s, out), boost::asio::detached);
    std::vector<std::byte> b(snell::kUDPReadBufferSize);
    for (;;) {
      auto n = co_await s->Read(b);
      if (!n) break;
      auto req = snell::ParseUDPRequest(std::span(b).first(*n));
      if (!req || !req->ip) continue;
      (void)co_await out->WriteTo(req->payload, netio::Addr::FromIP("udp", *req->ip, req->port));
    }
    (void)out->Close();
    co_return Result<void>{};
  }

  static netio::Task<void> ServeOne(std::string psk, int version, netio::ConnPtr c) {
    auto s = snell::ServerStreamConn(c, SnellE2EBytes(psk), version);
    snell::ServeHandlers h;
    h.dial = [](std::string host, uint16_t port) { return DialTarget(std::move(host), port); };
    h.udp = [](snell::SnellPtr conn) { return RelayDatagrams(std::move(conn)); };
    (void)co_await snell::Serve(s, std::move(h));
    (void)s->Close();
  }

  static netio::Task<void> Accept(SnellE2EServer* self, std::shared_ptr<netio::TcpListener> l) {
    for (;;) {
      auto a = co_await l->Accept();
      if (!a) co_return;
      ++self->accepted;
      boost::asio::co_spawn(a->executor, ServeOne(self->psk, self->version, a->conn), boost::asio::detached);
    }
  }

  int Start(const boost::asio::any_io_executor& ex) {
    listener = *netio::ListenTCP(ex, netio::Addr::FromIP("tcp", boost::asio::ip::make_address("127.0.0.1"), 0));
    boost::asio::co_spawn(ex, Accept(this, listener), boost::asio::detached);
    return listener->LocalAddr().port;
  }
};

// One thread that runs the servers until the test ends.
struct SnellE2EThread {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};

  // Runs f on the thread and waits for its value.
  template <class F>
  auto On(F f) {
    return boost::asio::co_spawn(
               io, [f]() -> netio::Task<decltype(f())> { co_return f(); }, boost::asio::use_future)
        .get();
  }
  ~SnellE2EThread() {
    work.reset();
    io.stop();
    thread.join();
  }
};

void SnellSSRThroughCore(const std::string& entry, int dnsPort, const std::string& body, int originPort) {
  CoreSession s;
  const int mixed = FreeLoopbackPort();
  s.WriteConfig(OneProxyConfig(mixed, entry));
  ASSERT_EQ(s.InitAndSetup(), "");
  ASSERT_EQ(s.Result("startListener"), true);
  std::string url = "http://127.0.0.1:" + std::to_string(originPort) + "/";
  for (int i = 0; i < 2; ++i) {
    CurlResult r = CurlThroughProxy(url, mixed);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, body);
  }
  EXPECT_EQ(DnsThroughSocks(mixed, dnsPort, "snellssr.test"), "10.7.7.7");
}

TEST(SnellSSROutboundE2E, SnellCarriesTcpAndUdp) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!dns::testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
  dns::testing::Dnsmasq dnsmasq({"--address=/snellssr.test/10.7.7.7"});
  ASSERT_TRUE(dnsmasq.Running());
  OriginServer origin("through snell");
  SnellE2EThread t;
  SnellE2EServer server{.psk = "e2e-psk", .version = 4};
  int port = t.On([&] { return server.Start(t.io.get_executor()); });
  SnellSSRThroughCore("{name: sn, type: snell, server: 127.0.0.1, port: " + std::to_string(port) +
                          ", psk: e2e-psk, version: 4, reuse: true, udp: true}",
                      dnsmasq.Port(), "through snell", origin.port());
  t.On([&] { return server.listener->Close().has_value(); });
  EXPECT_GE(server.accepted, 2);  // the streams and the UDP session
}

TEST(SnellSSROutboundE2E, ShadowsocksRCarriesTcpAndUdp) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!dns::testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
  dns::testing::Dnsmasq dnsmasq({"--address=/snellssr.test/10.7.7.7"});
  ASSERT_TRUE(dnsmasq.Running());
  OriginServer origin("through ssr");
  SnellE2EThread t;
  outbound::ssrtest::SSRTestServer server{.cipher = "aes-256-cfb", .password = "e2e-pw",
                                          .obfs = "tls1.2_ticket_auth", .protocol = "auth_aes128_sha1"};
  int port = t.On([&] { return int(server.Start(t.io.get_executor()).port); });
  SnellSSRThroughCore("{name: sr, type: ssr, server: 127.0.0.1, port: " + std::to_string(port) +
                          ", password: e2e-pw, cipher: aes-256-cfb, obfs: tls1.2_ticket_auth, "
                          "protocol: auth_aes128_sha1, udp: true}",
                      dnsmasq.Port(), "through ssr", origin.port());
  t.On([&] {
    server.Stop();
    return true;
  });
  EXPECT_EQ(server.accepted, 2);
  EXPECT_GE(server.datagrams, 1);
}

}  // namespace
}  // namespace zelk::testing
