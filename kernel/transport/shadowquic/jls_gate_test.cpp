#include "kernel/transport/shadowquic/jls_gate.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kernel/transport/quic/testing/test_support.h"

#include "kernel/transport/shadowquic/initial_hello.h"
#include "kernel/transport/shadowquic/test_rig.h"

namespace zelk::shadowquic {
namespace {

namespace asio = boost::asio;
using testing::kUser;
using testing::TestClientOption;
using testing::TestServer;

// A plain QUIC site: every stream is echoed back with "site:" in front.
class Site {
 public:
  Site() {
    auto tls = std::make_shared<tls::ServerConfig>();
    tls->certificate = pki_.Certificate(pki_.Leaf("P-256"));
    tls->alpn = {"h3"};
    port = loop_.Run([](Site* self, std::shared_ptr<tls::ServerConfig> tls) -> netio::Task<uint16_t> {
      auto ex = co_await asio::this_coro::executor;
      asio::ip::udp::socket s(ex, {asio::ip::make_address("127.0.0.1"), 0});
      quic::Config q;
      auto l = co_await quic::Listener::Listen(netio::NewUdpConn(std::move(s)), tls, q);
      if (!l) co_return 0;
      self->listener_ = *l;
      asio::co_spawn(ex, Serve(*l), asio::detached);
      co_return (*l)->Addr().port;
    }(this, tls));
  }
  ~Site() {
    loop_.Run([](std::shared_ptr<quic::Listener> l) -> netio::Task<void> {
      if (l) (void)l->Close();
      co_return;
    }(std::move(listener_)));
  }
  uint16_t port = 0;

 private:
  static netio::Task<void> Serve(std::shared_ptr<quic::Listener> l) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [](std::shared_ptr<quic::Connection> c) -> netio::Task<void> {
            for (;;) {
              auto s = co_await c->AcceptStream(true);
              if (!s) co_return;
              auto all = co_await quic::testing::ReadAll(**s);
              if (!all) continue;
              std::string out = "site:" + std::string(all->begin(), all->end());
              (void)co_await (*s)->Write(std::as_bytes(std::span(out)));
              (void)(*s)->CloseWrite();
            }
          }(*c),
          asio::detached);
    }
  }

  tls::testing::TestPki pki_;
  zelk::testing::Loop loop_;
  std::shared_ptr<quic::Listener> listener_;
};

netio::Task<std::string> AskOverPlainQuic(uint16_t port, std::vector<std::string> alpn = {"h3"}) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket s(ex, {asio::ip::make_address("127.0.0.1"), 0});
  auto tls = std::make_shared<ca::TLSConfig>();
  tls->ServerName = "example.test";
  tls->InsecureSkipVerify = true;
  tls->NextProtos = std::move(alpn);
  quic::Config q;
  q.handshake_timeout = std::chrono::seconds(5);
  auto c = co_await quic::Dial(netio::NewUdpConn(std::move(s)),
                               netio::Addr::FromIP("udp", asio::ip::make_address("127.0.0.1"), port), tls, q);
  if (!c) co_return "dial: " + c.error().Message();
  auto st = co_await (*c)->OpenStream(true);
  if (!st) co_return "open: " + st.error().Message();
  std::string hello = "hello";
  (void)co_await (*st)->Write(std::as_bytes(std::span(hello)));
  (void)(*st)->CloseWrite();
  auto back = co_await quic::testing::ReadAll(**st);
  (void)(*c)->CloseWithError(0, "");
  co_return back ? std::string(back->begin(), back->end()) : "read: " + back.error().Message();
}

// The site on 127.0.0.1:port, each relay counted.
OpenUpstream UpstreamAt(uint16_t port, std::atomic<int>* relays = nullptr) {
  return [port, relays](const asio::any_io_executor& strand) -> Result<UpstreamSite> {
    if (relays) ++*relays;
    asio::ip::udp::socket s(strand, {asio::ip::make_address("127.0.0.1"), 0});
    return UpstreamSite{netio::NewUdpConn(std::move(s)),
                        netio::Addr::FromIP("udp", asio::ip::make_address("127.0.0.1"), port)};
  };
}

// A proxied stream to the test server's echo carries a ping back.
netio::Task<bool> PingThroughTheProxy(std::shared_ptr<Client> c) {
  auto m = std::make_shared<api::Metadata>();
  m->Host = "example.com";
  m->DstPort = 80;
  auto conn = co_await c->DialContext(Context::Background(), m);
  if (!conn) co_return false;
  std::string ping = "ping";
  (void)co_await (*conn)->Write(std::as_bytes(std::span(ping)));
  std::string back(4, '\0');
  auto r = co_await netio::ReadFull(**conn, std::as_writable_bytes(std::span(back)));
  (void)(*conn)->Close();
  co_return r&& back == ping;
}

// An ALPN list long enough that the ClientHello takes two Initial datagrams.
std::vector<std::string> LongALPN() {
  std::vector<std::string> alpn{"h3"};
  for (int i = 0; i < 90; ++i) alpn.push_back(fmt::format("padding-protocol-{:03}", i));
  return alpn;
}

// The parameter: whether the clients' hellos take two datagrams, which the gate judges whole.
class ShadowQuicJLSGateHello : public ::testing::TestWithParam<bool> {};

TEST_P(ShadowQuicJLSGateHello, AClientWithoutAProofMeetsTheUpstreamSite) {
  const std::vector<std::string> alpn = GetParam() ? LongALPN() : std::vector<std::string>{"h3"};
  Site site;
  ASSERT_NE(site.port, 0);
  std::atomic<int> relays{0};
  TestServer server([&](ServerOption& o) { o.Upstream = UpstreamAt(site.port, &relays); });
  ASSERT_TRUE(server.Running());
  zelk::testing::Loop loop;
  // A plain QUIC client (a prober) talks to the site through our port.
  EXPECT_EQ(loop.Run(AskOverPlainQuic(server.Port(), alpn)), "site:hello");
  EXPECT_EQ(relays.load(), 1);
  // A JLS client with the wrong password meets the site too, which proves nothing back.
  auto wrong = std::make_shared<Client>(TestClientOption(server.Port(), {"alice", "wrong"}, nullptr, alpn));
  auto err = loop.Run([](std::shared_ptr<Client> c) -> netio::Task<std::string> {
    auto conn = co_await c->DialContext(Context::Background(), std::make_shared<api::Metadata>());
    co_return conn ? std::string() : conn.error().Message();
  }(wrong));
  EXPECT_NE(err.find("jls authentication failed"), std::string::npos) << err;
  EXPECT_EQ(relays.load(), 2);
  // The user still gets the proxy.
  auto right = std::make_shared<Client>(TestClientOption(server.Port(), kUser, nullptr, alpn));
  EXPECT_TRUE(loop.Run(PingThroughTheProxy(right)));
  EXPECT_EQ(relays.load(), 2);
  (void)wrong->Close();
  (void)right->Close();
}

INSTANTIATE_TEST_SUITE_P(Datagrams, ShadowQuicJLSGateHello, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HelloOverTwo" : "HelloInOne"; });

// A prober with a real QUIC client (ngtcp2's, from Debian) fetches a file through our port
// from the upstream site (ngtcp2's server): it meets that site, not our proxy. With a rate
// limit of R bits per second the 200 kB take at least what R allows (less a first burst).
class ShadowQuicJLSGatePeer : public quic::testing::NgtcpServerTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(ShadowQuicJLSGatePeer, NgtcpClientFetchesTheUpstreamSitesFile) {
  if (::access(quic::testing::kClientBinary, X_OK) != 0) {
    GTEST_SKIP() << "ngtcp2's client is not installed (package ngtcp2-client)";
  }
  const uint64_t rate = GetParam();
  const auto body = quic::testing::TestBytes(200000);
  std::ofstream(htdocs_ / "file", std::ios::binary).write(reinterpret_cast<const char*>(body.data()), body.size());
  Serve();
  TestServer server([port = port_, rate](ServerOption& o) {
    o.Upstream = UpstreamAt(port);
    o.UpstreamRateLimit = rate;
  });
  ASSERT_TRUE(server.Running());
  const auto download = pki_.Dir() / "download";
  std::filesystem::create_directories(download);
  const auto started = std::chrono::steady_clock::now();
  const auto run = quic::testing::RunPeer(
      {quic::testing::kClientBinary, "-q", "--exit-on-all-streams-close", "--download=" + download.string(),
       "--timeout=20s", "127.0.0.1", std::to_string(server.Port()), "https://example.test/file"},
      (pki_.Dir() / "client.log").string());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(run.exited_ok) << run.log;
  const auto got = quic::testing::ReadFileBytes(download / "file");
  EXPECT_EQ(quic::testing::Sha256Hex(got), quic::testing::Sha256Hex(body)) << run.log;
  if (rate > 0) {
    const auto least = std::chrono::milliseconds((body.size() - 65536) * 8 * 1000 / rate);
    EXPECT_GE(took, least);
  }
}

INSTANTIATE_TEST_SUITE_P(RateLimit, ShadowQuicJLSGatePeer, ::testing::Values(uint64_t(0), uint64_t(1'000'000)),
                         [](const auto& info) { return info.param ? "OneMegabit" : "Unlimited"; });

TEST(ShadowQuicJLSGate, OnlyAWholeInitialHelloIsRead) {
  EXPECT_FALSE(ClientHelloOfDatagram({}));
  std::vector<uint8_t> junk(1200, 0x42);
  EXPECT_FALSE(ClientHelloOfDatagram(junk));
  junk[0] = 0xC0;  // a long header of a version we do not speak
  EXPECT_FALSE(ClientHelloOfDatagram(junk));
}

}  // namespace
}  // namespace zelk::shadowquic
