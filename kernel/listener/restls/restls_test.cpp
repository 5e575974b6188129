// The Restls listener of an inbound: the builder's settings errors, and a listener in front of
// a genuine site (`openssl s_server`, reached through the tunnel with the configured proxy)
// that accepts many clients handshaking at once while probes meet the site.
#include "kernel/listener/restls/restls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/openssl_server.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/listener/restls/test_tunnel.h"
#include "kernel/listener/testing/fake_tunnel.h"
#include "kernel/transport/restls/restls.h"

namespace zelk::listener::restls {
namespace {

using listener::testing::Loop;

Settings SiteSettings(int sitePort) {
  Settings s;
  s.Enable = true;
  s.Dest = "127.0.0.1:" + std::to_string(sitePort);
  s.Password = "listener-secret";
  s.Proxy = "SITE-PROXY";
  return s;
}

TEST(RestlsListener, SettingsErrorsPassThrough) {
  struct Case {
    std::function<void(Settings&)> edit;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {[](Settings& s) { s.Dest = ""; }, "restls: dest is required"},
           {[](Settings& s) { s.Dest = "site.test"; }, "restls: invalid dest address site.test"},
           {[](Settings& s) { s.Password = ""; }, "restls: password is required"},
           {[](Settings& s) { s.RestlsScript = "10"; }, "restls script: step 1: length 10 is out of range (64-16384)"},
           {[](Settings& s) { s.MinRecordLen = -1; }, "restls: min-record-len -1 is out of range (0-16384)"},
           {[](Settings& s) { s.MinRecordLen = 16385; }, "restls: min-record-len 16385 is out of range (0-16384)"},
       }) {
    Settings s = SiteSettings(443);
    c.edit(s);
    auto b = New(nullptr, s);
    ASSERT_FALSE(b) << c.error;
    EXPECT_EQ(b.error().Message(), c.error);
  }
  auto b = New(nullptr, SiteSettings(443));
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->Config().Dest, "127.0.0.1:443");
}

// A client's round trip through the listener: "ok <echo>" or the error.
netio::Task<std::string> Client(netio::Addr at, zelk::restls::ClientConfig config, std::string word) {
  auto raw = co_await netio::DialTCP(at);
  if (!raw) co_return raw.error().Message();
  auto conn = co_await zelk::restls::NewRestls(Context::Background(), *raw, config);
  if (!conn) {
    (void)(*raw)->Close();
    co_return conn.error().Message();
  }
  (void)(*conn)->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
  if (auto w = co_await (*conn)->Write(std::as_bytes(std::span(word))); !w) co_return w.error().Message();
  std::string got;
  std::vector<std::byte> buf(256);
  while (got.size() < word.size()) {
    auto n = co_await (*conn)->Read(buf);
    if (!n) co_return n.error().Message();
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)(*conn)->Close();
  co_return "ok " + got;
}

// A probe with a plain TLS hello of no proof; the bytes the site answered with.
netio::Task<size_t> Probe(netio::Addr at) {
  auto raw = co_await netio::DialTCP(at);
  if (!raw) co_return 0;
  // A TLS 1.2 ClientHello record with an empty session ID: no proof can stand in it.
  static constexpr uint8_t kHello[] = {0x16, 0x03, 0x01, 0x00, 0x2d, 0x01, 0x00, 0x00, 0x29, 0x03, 0x03, 1,  2,
                                       3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14, 15,
                                       16,   17,   18,   19,   20,   21,   22,   23,   24,   25,   26,   27, 28,
                                       29,   30,   31,   32,   0x00, 0x00, 0x02, 0xc0, 0x2b, 0x01, 0x00};
  (void)co_await (*raw)->Write(std::as_bytes(std::span(kHello)));
  (void)(*raw)->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
  size_t total = 0;
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto n = co_await (*raw)->Read(buf);
    if (!n) break;
    total += *n;
  }
  (void)(*raw)->Close();
  co_return total;
}

TEST(RestlsListener, ManyHandshakesAtOnceAndProbesMeetTheSite) {
  if (!zelk::testing::HaveProgram("/usr/bin/openssl")) GTEST_SKIP() << "openssl is not installed";
  // The relay to the site splices socket to socket; splice(2) raises SIGPIPE at a reset peer.
  ::signal(SIGPIPE, SIG_IGN);
  tls::testing::TestPki pki;
  auto [cert, key] = pki.Files(pki.Leaf("P-256"), "site");
  zelk::testing::OpensslServer site({"-rev", "-tls1_3", "-cert", cert, "-key", key});
  ASSERT_NE(site.Port(), 0);

  Loop loop;
  auto tunnel = std::make_shared<testing::DialingTunnel>();
  auto builder = New(tunnel, SiteSettings(site.Port()));
  ASSERT_TRUE(builder) << builder.error().Message();
  auto raw = netio::ListenTCP(loop.Executor(), *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
  ASSERT_TRUE(raw);
  auto listener = (*builder)->NewListener(*raw);
  const netio::Addr at = listener->LocalAddr();

  // The accepted streams are echoed on their own strands, as an inbound serves them.
  constexpr int kClients = 12;
  std::atomic<int> accepted{0};
  std::promise<void> accept_loop_ended;
  auto accept_loop_done = accept_loop_ended.get_future();
  boost::asio::co_spawn(
      loop.Strand(),
      [](std::shared_ptr<netio::TcpListener> l, std::atomic<int>* accepted,
         std::promise<void>* ended) -> netio::Task<void> {
        for (;;) {
          auto a = co_await l->Accept();
          if (!a) {
            ended->set_value();
            co_return;
          }
          ++*accepted;
          boost::asio::co_spawn(
              a->executor,
              [](netio::ConnPtr c) -> netio::Task<void> {
                std::vector<std::byte> b(4096);
                for (;;) {
                  auto n = co_await c->Read(b);
                  if (!n || !co_await c->Write(std::span(b).first(*n))) break;
                }
                (void)c->Close();
              }(a->conn),
              boost::asio::detached);
        }
      }(listener, &accepted, &accept_loop_ended),
      boost::asio::detached);

  // Clients and probes run on two threads of their own, all at once.
  boost::asio::io_context io;
  auto config = zelk::restls::NewRestlsConfig("example.test", "listener-secret", "tls13", "", "chrome").value();
  config.RootCAs = pki.Roots();
  std::vector<std::future<std::string>> clients;
  std::vector<std::future<size_t>> probes;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(boost::asio::co_spawn(boost::asio::make_strand(io),
                                            Client(at, config, "word" + std::to_string(i)), boost::asio::use_future));
    if (i % 4 == 0)
      probes.push_back(boost::asio::co_spawn(boost::asio::make_strand(io), Probe(at), boost::asio::use_future));
  }
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(clients[i].get(), "ok word" + std::to_string(i));
  for (auto& p : probes) EXPECT_GT(p.get(), 0u);  // the site's answer (an alert: it speaks TLS 1.3 only)
  EXPECT_EQ(accepted.load(), kClients);
  auto proxies = tunnel->SpecialProxies();
  EXPECT_EQ(proxies.size(), size_t(kClients) + probes.size());
  for (const auto& p : proxies) EXPECT_EQ(p, "SITE-PROXY");
  // The accept loop must see the close and end before the loop goes, or its frame is lost.
  (void)listener->Close();
  EXPECT_EQ(accept_loop_done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace zelk::listener::restls
