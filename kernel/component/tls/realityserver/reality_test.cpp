// The REALITY client against the server side: an authenticated client gets the server's
// temporary certificate; a wrong key, short id or clock is relayed to the real site, where the
// client fails with "REALITY authentication failed" and makes its one HTTP/2 visit.
#include <nghttp2/nghttp2.h>

#include <map>
#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/netio/tcp.h"
#include "kernel/component/tls/engine/server.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/component/tls/reality.h"
#include "kernel/component/tls/realityserver/server.h"
#include "kernel/ntp/clock.h"

namespace zelk::tlsclient {
namespace {

std::map<std::string, std::string> DecodeHeaders(const std::vector<uint8_t>& block) {
  std::map<std::string, std::string> out;
  nghttp2_hd_inflater* inflater = nullptr;
  if (nghttp2_hd_inflate_new(&inflater) != 0) return out;
  const uint8_t* in = block.data();
  size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    auto n = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
    if (n < 0) break;
    in += n;
    left -= static_cast<size_t>(n);
    if (flags & NGHTTP2_HD_INFLATE_EMIT)
      out[std::string(reinterpret_cast<char*>(nv.name), nv.namelen)] =
          std::string(reinterpret_cast<char*>(nv.value), nv.valuelen);
    if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
    if (n == 0 && left == 0) break;
  }
  nghttp2_hd_inflate_del(inflater);
  return out;
}

struct Outcome {
  bool done = false;
  Result<void> client = Failf("not run");
  std::string echoed;
  bool siteHandshook = false;
  std::map<std::string, std::string> visit;  // the request headers the real site saw
};

class RealityTest : public ::testing::Test {
 public:
  void SetUp() override {
    server_key_ = x25519::GeneratePrivate();
    auto pub = x25519::PublicKey(server_key_);
    std::copy(pub.begin(), pub.end(), client_.PublicKey.begin());
    client_.ShortID = {0xa1, 0xb2, 0, 0, 0, 0, 0, 0};
  }
  void TearDown() override { ntp::SetOffset(std::chrono::nanoseconds(0)); }

  // The real site: a TLS server for example.test that answers the HTTP/2 visit.
  netio::Task<void> RealSite(std::shared_ptr<netio::TcpListener> l, Outcome* out) {
    auto a = co_await l->Accept();
    if (!a) co_return;
    co_await boost::asio::co_spawn(a->executor, ServeSite(a->conn, out), boost::asio::use_awaitable);
  }
  netio::Task<void> ServeSite(netio::ConnPtr raw, Outcome* out) {
    auto sc = std::make_shared<tls::ServerConfig>();
    sc->certificate = pki_.Certificate(pki_.Leaf("P-256"));
    sc->alpn = {"h2", "http/1.1"};
    auto conn = co_await tls::Server(raw, sc);
    if (!conn) co_return;
    out->siteHandshook = true;
    std::vector<uint8_t> got;
    std::array<std::byte, 4096> buf{};
    const size_t preface = 24;
    for (;;) {
      auto n = co_await (*conn)->Read(buf);
      if (!n) co_return;
      const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
      got.insert(got.end(), p, p + *n);
      // Walk the frames after the preface for the request's HEADERS.
      size_t at = preface;
      while (got.size() >= at + 9) {
        size_t len = size_t{got[at]} << 16 | size_t{got[at + 1]} << 8 | got[at + 2];
        if (got.size() < at + 9 + len) break;
        if (got[at + 3] == 1) {
          out->visit =
              DecodeHeaders({got.begin() + static_cast<long>(at + 9), got.begin() + static_cast<long>(at + 9 + len)});
          // SETTINGS, then the response's HEADERS with :status 200.
          std::vector<uint8_t> answer = {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, 1, 5, 0, 0, 0, 1, 0x88};
          (void)co_await (*conn)->Write(std::as_bytes(std::span(answer)));
          co_return;
        }
        at += 9 + len;
      }
    }
  }

  // The REALITY server: authenticated clients get a line echoed.
  netio::Task<void> Reality(std::shared_ptr<netio::TcpListener> l, std::shared_ptr<const realityserver::Config> cfg) {
    auto a = co_await l->Accept();
    if (!a) co_return;
    co_await boost::asio::co_spawn(a->executor, ServeReality(a->conn, cfg), boost::asio::use_awaitable);
  }
  netio::Task<void> ServeReality(netio::ConnPtr raw, std::shared_ptr<const realityserver::Config> cfg) {
    auto conn = co_await realityserver::Serve(raw, cfg);
    if (!conn) co_return;
    std::array<std::byte, 256> buf{};
    auto n = co_await (*conn)->Read(buf);
    if (n) (void)co_await (*conn)->Write(std::span(buf.data(), *n));
  }

  netio::Task<void> Dial(netio::Addr to, Profile profile, Outcome* out) {
    auto raw = co_await netio::DialTCP(to);
    if (!raw) {
      out->client = Fail(raw.error());
      out->done = true;
      co_return;
    }
    (void)(*raw)->SetDeadline(Clock::now() + std::chrono::seconds(8));
    auto conn =
        co_await GetRealityConnWithRoots(Context::Background(), *raw, "example.test", client_, profile, pki_.Roots());
    if (!conn) {
      out->client = Fail(conn.error());
      out->done = !out->client.error().Message().starts_with("REALITY authentication failed");
      co_return;
    }
    out->client = {};
    std::string line = "over reality\n";
    (void)co_await (*conn)->Write(std::as_bytes(std::span(line)));
    std::array<std::byte, 64> buf{};
    auto n = co_await (*conn)->Read(buf);
    if (n) out->echoed.assign(reinterpret_cast<const char*>(buf.data()), *n);
    (void)(*conn)->Close();
    out->done = true;
  }

  netio::Task<void> DialSystemRoots(netio::Addr to, Result<void>* result, bool* done) {
    auto raw = co_await netio::DialTCP(to);
    if (!raw) co_return;
    (void)(*raw)->SetDeadline(Clock::now() + std::chrono::seconds(5));
    auto conn =
        co_await GetRealityConn(Context::Background(), *raw, "example.test", client_, GetFingerprint("firefox").first);
    *result = conn ? Result<void>{} : Result<void>(Fail(conn.error()));
    *done = true;
  }

  // Runs both servers and one client until the outcome is complete (or 8 s pass).
  Outcome Run(Profile profile, std::vector<std::array<uint8_t, 8>> shortIDs) {
    boost::asio::io_context io;
    Outcome out;
    auto site = netio::ListenTCP(io.get_executor(), netio::Addr::FromIP("tcp", *netio::ParseIP("127.0.0.1"), 0));
    auto front = netio::ListenTCP(io.get_executor(), netio::Addr::FromIP("tcp", *netio::ParseIP("127.0.0.1"), 0));
    EXPECT_TRUE(site && front);
    if (!site || !front) return out;
    auto cfg = std::make_shared<realityserver::Config>();
    cfg->PrivateKey = server_key_;
    cfg->ShortIDs = std::move(shortIDs);
    cfg->Target = (*site)->LocalAddr();
    boost::asio::co_spawn(io, RealSite(*site, &out), boost::asio::detached);
    boost::asio::co_spawn(io, Reality(*front, cfg), boost::asio::detached);
    boost::asio::co_spawn(io, Dial((*front)->LocalAddr(), std::move(profile), &out), boost::asio::detached);
    const auto deadline = Clock::now() + std::chrono::seconds(8);
    while (!out.done && Clock::now() < deadline) {
      io.run_for(std::chrono::milliseconds(20));
      if (!out.visit.empty()) out.done = true;  // the fallback's request arrived
    }
    (void)(*site)->Close();
    (void)(*front)->Close();
    io.stop();
    return out;
  }

  tls::testing::TestPki pki_;
  x25519::Key server_key_{};
  RealityConfig client_;
};

TEST_F(RealityTest, AuthenticatedClientGetsTheServer) {
  for (bool pq : {false, true}) {
    client_.SupportX25519MLKEM768 = pq;
    auto out = Run(GetFingerprint("chrome").first, {{0xa1, 0xb2, 0, 0, 0, 0, 0, 0}});
    ASSERT_TRUE(out.client) << out.client.error().Message();
    EXPECT_EQ(out.echoed, "over reality\n");
    EXPECT_FALSE(out.siteHandshook);
  }
}

// A randomized layout whose only X25519 key is the hybrid share's half.
TEST_F(RealityTest, HybridShareAloneCarriesTheKey) {
  RandomWeights w = DefaultRandomWeights();
  w.OfferX25519MLKEM768 = 1;
  w.SecondKeyShareP256 = 0;
  std::optional<uint64_t> seed;
  for (uint64_t s = 1; s < 200 && !seed; ++s) {
    auto l = RandomizedLayout(s, w);
    if (std::count(l.key_shares.begin(), l.key_shares.end(), group::kX25519) == 0) seed = s;
  }
  ASSERT_TRUE(seed);
  client_.SupportX25519MLKEM768 = true;
  auto out = Run(Profile{"Randomized", "", seed, w}, {{0xa1, 0xb2, 0, 0, 0, 0, 0, 0}});
  ASSERT_TRUE(out.client) << out.client.error().Message();
  EXPECT_EQ(out.echoed, "over reality\n");
}

TEST_F(RealityTest, FailedAuthenticationFallsThroughToTheRealSite) {
  struct Case {
    const char* what;
    std::function<void(RealityTest&)> spoil;
  };
  const Case cases[] = {
      {"wrong key", [](RealityTest& t) { t.client_.PublicKey[0] ^= 0x55; }},
      {"unknown short id", [](RealityTest& t) { t.client_.ShortID[7] = 1; }},
      {"stale clock", [](RealityTest&) { ntp::SetOffset(std::chrono::minutes(-5)); }},
  };
  for (const auto& c : cases) {
    SetUp();
    c.spoil(*this);
    auto out = Run(GetFingerprint("chrome").first, {{0xa1, 0xb2, 0, 0, 0, 0, 0, 0}});
    TearDown();
    ASSERT_FALSE(out.client) << c.what;
    EXPECT_EQ(out.client.error().Message(), "REALITY authentication failed") << c.what;
    EXPECT_TRUE(out.siteHandshook) << c.what;
    EXPECT_EQ(out.visit[":method"], "GET") << c.what;
    EXPECT_EQ(out.visit[":authority"], "example.test") << c.what;
    EXPECT_EQ(out.visit["user-agent"], "Chrome") << c.what;
    const std::string cookie = out.visit["cookie"];
    ASSERT_TRUE(cookie.starts_with("padding=")) << c.what << ": " << cookie;
    const size_t zeros = cookie.size() - 8;
    EXPECT_GE(zeros, 30u);
    EXPECT_LE(zeros, 61u);
    EXPECT_EQ(cookie.find_first_not_of('0', 8), std::string::npos);
  }
}

// A profile that offers no TLS 1.3 key share has no key to authenticate with.
TEST_F(RealityTest, ProfileWithoutKeyShareFails) {
  auto out = Run(GetFingerprint("360").first, {{0xa1, 0xb2, 0, 0, 0, 0, 0, 0}});
  ASSERT_FALSE(out.client);
  EXPECT_EQ(out.client.error().Message(), "nil keyShareKeys");
}

// A real site whose certificate does not verify fails the handshake itself.
TEST_F(RealityTest, UnverifiableRealSiteFailsTheHandshake) {
  client_.PublicKey[0] ^= 0x55;
  boost::asio::io_context io;
  Outcome out;
  // Same as Run, but with the system roots, which do not know the test CA.
  auto site = netio::ListenTCP(io.get_executor(), netio::Addr::FromIP("tcp", *netio::ParseIP("127.0.0.1"), 0));
  ASSERT_TRUE(site);
  boost::asio::co_spawn(io, RealSite(*site, &out), boost::asio::detached);
  Result<void> result = Failf("not run");
  bool done = false;
  boost::asio::co_spawn(io, DialSystemRoots((*site)->LocalAddr(), &result, &done), boost::asio::detached);
  const auto deadline = Clock::now() + std::chrono::seconds(8);
  while (!done && Clock::now() < deadline) io.run_for(std::chrono::milliseconds(20));
  io.stop();
  ASSERT_TRUE(done);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Message().find("x509"), std::string::npos) << result.error().Message();
}

// The relay to the real site keeps to the fallback limit once its free bytes have passed.
TEST(RealityFallbackLimit, ThrottlesTheRelayAfterTheFreeBytes) {
  tls::ClientHello hello;  // no session id: never authenticates
  hello.cipher_suites = {0x1301};
  auto message = tls::MarshalClientHello(hello);
  ASSERT_TRUE(message);
  std::vector<std::byte> wire = {std::byte{22}, std::byte{3}, std::byte{1}, std::byte(message->size() >> 8),
                                 std::byte(message->size() & 0xff)};
  for (uint8_t b : *message) wire.push_back(std::byte{b});
  const size_t payload = 4096 + 16384 + 32768;

  struct Case {
    const char* what;
    realityserver::FallbackLimit limit;
    bool slow;  // 32 KiB over the burst at 64 KiB/s: at least 0.5 s
  };
  const Case cases[] = {
      {"unlimited", {}, false},
      {"all bytes free", {payload, 64 * 1024, 16 * 1024}, false},
      {"throttled", {4096, 64 * 1024, 16 * 1024}, true},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    auto site = netio::ListenTCP(io.get_executor(), netio::Addr::FromIP("tcp", *netio::ParseIP("127.0.0.1"), 0));
    auto front = netio::ListenTCP(io.get_executor(), netio::Addr::FromIP("tcp", *netio::ParseIP("127.0.0.1"), 0));
    ASSERT_TRUE(site && front);
    auto cfg = std::make_shared<realityserver::Config>();
    cfg->Target = (*site)->LocalAddr();
    cfg->LimitUpload = c.limit;
    size_t received = 0;
    std::optional<Duration> took;
    const auto start = Clock::now();
    boost::asio::co_spawn(
        io,
        [&, l = *site]() -> netio::Task<void> {
          auto a = co_await l->Accept();
          if (!a) co_return;
          co_await boost::asio::co_spawn(
              a->executor,
              [&, conn = a->conn]() -> netio::Task<void> {
                std::vector<std::byte> buf(64 * 1024);
                while (received < wire.size() + payload) {
                  auto n = co_await conn->Read(buf);
                  if (!n) co_return;
                  received += *n;
                }
                took = Clock::now() - start;
              },
              boost::asio::use_awaitable);
        },
        boost::asio::detached);
    boost::asio::co_spawn(
        io,
        [l = *front, cfg]() -> netio::Task<void> {
          auto a = co_await l->Accept();
          if (!a) co_return;
          co_await boost::asio::co_spawn(
              a->executor,
              [cfg, conn = a->conn]() -> netio::Task<void> { (void)co_await realityserver::Serve(conn, cfg); },
              boost::asio::use_awaitable);
        },
        boost::asio::detached);
    boost::asio::co_spawn(
        io,
        [&, to = (*front)->LocalAddr()]() -> netio::Task<void> {
          auto conn = co_await netio::DialTCP(to);
          if (!conn) co_return;
          std::vector<std::byte> data(wire);
          data.resize(wire.size() + payload, std::byte{0x5a});
          (void)co_await (*conn)->Write(data);
          auto keep = *conn;
          std::array<std::byte, 16> sink{};
          (void)co_await keep->Read(sink);  // held open until the relay ends
        },
        boost::asio::detached);
    const auto deadline = Clock::now() + std::chrono::seconds(8);
    while (!took && Clock::now() < deadline) io.run_for(std::chrono::milliseconds(10));
    (void)(*site)->Close();
    (void)(*front)->Close();
    io.stop();
    ASSERT_TRUE(took) << c.what << ": " << received << " bytes arrived";
    if (c.slow) {
      EXPECT_GE(*took, std::chrono::milliseconds(450)) << c.what;
    } else {
      EXPECT_LT(*took, std::chrono::milliseconds(450)) << c.what;
    }
  }
}

}  // namespace
}  // namespace zelk::tlsclient
