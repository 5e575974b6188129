// Test helpers of the Shadowsocks outbound tests: adapters built from JSON entries, a TCP
// echo and a UDP echo on loopback, ss-server and obfs-server processes on free ports, and the
// round trips a test drives through an adapter.
#pragma once

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include <openssl/rand.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/adapter/outbound/shadowsocks/shadowsocks.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/structure/decoder.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::outbound::shadowsocks::sstest {

inline constexpr const char* kSsServer = "/usr/bin/ss-server";
inline constexpr const char* kObfsServer = "/usr/bin/obfs-server";
inline constexpr const char* kPassword = "outbound-test-password";

inline std::vector<std::byte> RandomPayload(size_t n) {
  std::vector<std::byte> b(n);
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), int(n));
  return b;
}

// An adapter for the server at 127.0.0.1:port; `extra` adds keys to the entry.
inline std::shared_ptr<ShadowSocks> Adapter(int port, const std::string& cipher, const std::string& extra = "",
                                            const std::string& password = kPassword) {
  auto doc = structure::ParseJson(R"({"name":"ss-test","server":"127.0.0.1","port":)" + std::to_string(port) +
                                  R"(,"password":")" + password + R"(","cipher":")" + cipher + R"(","udp":true)" +
                                  extra + "}");
  EXPECT_TRUE(doc);
  if (!doc) return nullptr;
  ShadowSocksOption option;
  auto r = structure::ProxyDecoder().Decode(*doc, &option);
  EXPECT_TRUE(r) << r.error().Message();
  auto ss = NewShadowSocks(std::move(option));
  EXPECT_TRUE(ss) << ss.error().Message();
  return ss ? *ss : nullptr;
}

inline api::MetadataPtr TcpTo(const netio::Addr& addr, std::string host = "") {
  auto m = std::make_shared<api::Metadata>();
  m->NetWork = api::NetWork::TCP;
  m->Host = std::move(host);
  if (m->Host.empty()) m->DstIP = addr.ip;
  m->DstPort = addr.port;
  return m;
}

inline api::MetadataPtr UdpTo(const netio::Addr& addr) {
  auto m = TcpTo(addr);
  m->NetWork = api::NetWork::UDP;
  return m;
}

inline netio::PacketConnPtr UdpSocket(const boost::asio::any_io_executor& ex) {
  boost::asio::ip::udp::socket s(ex);
  s.open(boost::asio::ip::udp::v4());
  s.bind({boost::asio::ip::address_v4::loopback(), 0});
  return netio::NewUdpConn(std::move(s));
}

inline netio::Task<void> UdpEcho(netio::PacketConnPtr pc) {
  std::vector<std::byte> b(65536);
  for (;;) {
    auto r = co_await pc->ReadFrom(b);
    if (!r || !co_await pc->WriteTo(std::span(b).first(r->n), r->from)) break;
  }
}

// Accepts connections forever and echoes each (ends when the listener closes).
inline netio::Task<void> EchoServer(std::shared_ptr<netio::TcpListener> ln) {
  for (;;) {
    auto a = co_await ln->Accept();
    if (!a) co_return;
    boost::asio::co_spawn(a->executor, zelk::testing::Echo(a->conn), boost::asio::detached);
  }
}

// A payload through the adapter to a TCP echo and back. `host` names the echo instead of its
// IP when set.
inline void ExpectTcpRoundTrip(const std::shared_ptr<ShadowSocks>& ss, size_t size, std::string host = "") {
  ASSERT_TRUE(ss);
  auto payload = RandomPayload(size);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ln = netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
    CO_ASSERT_TRUE(ln);
    boost::asio::co_spawn(ex, EchoServer(*ln), boost::asio::detached);
    auto c = co_await ss->DialContext(Context::Background(), TcpTo((*ln)->LocalAddr(), host));
    if (!c) {
      ADD_FAILURE() << c.error().Message();
      co_return;
    }
    CO_ASSERT_TRUE(co_await (*c)->Write(payload));
    std::vector<std::byte> back(payload.size());
    (void)(*c)->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
    auto r = co_await netio::ReadFull(**c, back);
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      co_return;
    }
    EXPECT_TRUE(back == payload);
    EXPECT_EQ((*c)->Chains().Last(), "ss-test");
    (void)(*c)->Close();
    (void)(*ln)->Close();
  });
}

// Datagrams of each size through the adapter's packet connection to a UDP echo of the
// caller's executor and back, reported as coming from the echo.
inline netio::Task<void> UdpRoundTrips(std::shared_ptr<ShadowSocks> ss, std::vector<size_t> sizes) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto echo = UdpSocket(ex);
  boost::asio::co_spawn(ex, UdpEcho(echo), boost::asio::detached);
  auto target = echo->LocalAddr();
  auto pc = co_await ss->ListenPacketContext(Context::Background(), UdpTo(target));
  if (!pc) {
    ADD_FAILURE() << pc.error().Message();
    co_return;
  }
  for (size_t size : sizes) {
    auto payload = RandomPayload(size);
    CO_ASSERT_TRUE(co_await (*pc)->WriteTo(payload, target));
    (void)(*pc)->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
    std::vector<std::byte> buf(16384);
    auto r = co_await (*pc)->ReadFrom(buf);
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      break;
    }
    EXPECT_TRUE(std::vector<std::byte>(buf.begin(), buf.begin() + long(r->n)) == payload);
    EXPECT_EQ(r->from.String(), target.String());
  }
  (void)(*pc)->Close();
  (void)echo->Close();
}

inline void ExpectUdpRoundTrip(const std::shared_ptr<ShadowSocks>& ss) {
  ASSERT_TRUE(ss);
  zelk::testing::RunTask([&]() { return UdpRoundTrips(ss, {100, 1400}); });
}

// A 40,000-byte payload through an adapter of `method` to "dest.test" and back, through a
// server side of the test's own: `serve` gets each accepted stream and the place for the
// destination it reads, then echoes. Returns that destination.
using ServeFn = std::function<netio::Task<void>(netio::ConnPtr raw, std::string* dst)>;
inline std::string ExpectTcpThroughServerSide(const std::string& method, const std::string& password,
                                              const ServeFn& serve) {
  std::string dst;
  auto payload = RandomPayload(40000);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ln = netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
    CO_ASSERT_TRUE(ln);
    auto ss = Adapter((*ln)->LocalAddr().port, method, "", password);
    CO_ASSERT_TRUE(ss);
    auto c = co_await ss->DialContext(Context::Background(), TcpTo({}, "dest.test"));
    CO_ASSERT_TRUE(c);
    auto a = co_await (*ln)->Accept();
    CO_ASSERT_TRUE(a);
    boost::asio::co_spawn(a->executor, serve(a->conn, &dst), boost::asio::detached);
    CO_ASSERT_TRUE(co_await (*c)->Write(payload));
    std::vector<std::byte> back(payload.size());
    (void)(*c)->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
    CO_ASSERT_TRUE(co_await netio::ReadFull(**c, back));
    EXPECT_TRUE(back == payload);
    (void)(*c)->Close();
    (void)(*ln)->Close();
  });
  return dst;
}

// A server program on a free loopback port, given its argv without the port's place. With
// `udp` it is ready once its UDP socket is bound too: ss-server binds that after its TCP port
// accepts, and a datagram sent between the two is lost.
class PeerServer {
 public:
  template <class MakeArgv>
  PeerServer(MakeArgv makeArgv, bool udp)
      : port_(zelk::testing::FreeLoopbackPort()),
        proc_(makeArgv(std::to_string(port_))),
        ready_(proc_.Started() && zelk::testing::WaitTcpListening(port_) &&
               (!udp || zelk::testing::WaitUdpBound(port_))) {}
  bool Ready() const { return ready_; }
  int Port() const { return port_; }

 private:
  int port_;
  zelk::testing::PeerProcess proc_;
  bool ready_;
};

// ss-server with its UDP relay.
inline std::unique_ptr<PeerServer> StartSsServer(const std::string& method, const std::string& password = kPassword) {
  return std::make_unique<PeerServer>([&](std::string port) {
    return std::vector<std::string>{kSsServer, "-s", "127.0.0.1", "-p", port, "-k", password, "-m", method, "-u"};
  }, /*udp=*/true);
}

// obfs-server in front of an ss-server.
inline std::unique_ptr<PeerServer> StartObfsServer(const std::string& mode, int ssPort) {
  return std::make_unique<PeerServer>([&](std::string port) {
    return std::vector<std::string>{
        kObfsServer, "-s", "127.0.0.1", "-p", port, "--obfs", mode, "-r", "127.0.0.1:" + std::to_string(ssPort)};
  }, /*udp=*/false);
}

}  // namespace zelk::outbound::shadowsocks::sstest
