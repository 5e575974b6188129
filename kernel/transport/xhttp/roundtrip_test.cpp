// Our XHTTP client against our XHTTP server: every mode over HTTP/1.1 and HTTP/2, in clear
// and under TLS, with padding in both placements and the reuse manager, byte for byte both
// ways.
#include <gtest/gtest.h>

#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/xhttp/test_support.h"

namespace zelk::xhttp {
namespace {

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245 + 12345;
    s[i] = char(seed >> 16);
  }
  return s;
}

// Writes msg while reading as many bytes back.
netio::Task<Result<std::string>> Exchange(netio::ConnPtr conn, std::string msg) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto wrote = std::make_shared<std::optional<Result<size_t>>>();
  boost::asio::co_spawn(
      ex, [conn, msg, wrote]() -> netio::Task<void> { *wrote = co_await conn->Write(std::as_bytes(std::span(msg))); },
      boost::asio::detached);
  std::string back(msg.size(), '\0');
  auto r = co_await netio::ReadFull(*conn, std::as_writable_bytes(std::span(back)));
  if (!r) co_return Fail(r.error());
  co_return back;
}

struct RoundTripCase {
  std::string mode;
  std::string alpn;
  bool tls;
  bool reuse = false;
  bool obfs = false;
  size_t size = 5000;
};

std::string Name(const ::testing::TestParamInfo<RoundTripCase>& info) {
  const RoundTripCase& c = info.param;
  std::string n = c.mode + "_" + (c.alpn == "h2" ? "h2" : "h1") + (c.tls ? "_tls" : "_clear") +
                  (c.reuse ? "_reuse" : "") + (c.obfs ? "_obfs" : "") + "_" + std::to_string(c.size);
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

std::vector<RoundTripCase> Cases() {
  std::vector<RoundTripCase> cases;
  for (std::string mode : {"stream-one", "stream-up", "packet-up"}) {
    for (std::string alpn : {"h2", "http/1.1"}) {
      for (bool tls : {false, true}) cases.push_back({mode, alpn, tls});
    }
    // A large transfer over pooled TLS HTTP/2, padding in cookies as tokens, a large one on HTTP/1.1.
    cases.push_back({mode, "h2", true, true, false, 3'000'000});
    cases.push_back({mode, "h2", false, true, true});
    cases.push_back({mode, "http/1.1", false, false, false, 2'500'000});
  }
  return cases;
}

class XHTTPRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(XHTTPRoundTrip, CarriesBothWays) {
  const RoundTripCase c = GetParam();
  tls::testing::TestPki pki;
  auto serverTLS = testing::ServerTLS(pki);
  {
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      Config server;
      server.Path = "/tunnel";
      server.Mode = "auto";
      if (c.obfs) {
        server.XPaddingObfsMode = true;
        server.XPaddingPlacement = "cookie";
        server.XPaddingKey = "pad";
        server.XPaddingMethod = "tokenish";
      }
      auto handler = ServerHandler::New(
          server, [](netio::ConnPtr conn) { return zelk::testing::Echo(conn); }, nullptr);
      CO_ASSERT_TRUE(handler);
      auto srv = co_await testing::StartServer(*handler, c.tls ? serverTLS : nullptr);
      Config cfg = server;
      cfg.Mode = c.mode;
      cfg.Host = "example.test";
      if (c.reuse) cfg.Reuse = std::make_shared<ReuseConfig>();
      auto made = std::make_shared<std::atomic<int>>(0);
      auto client = Client::New(cfg, testing::MakerFor(srv.Addr(), c.tls, c.alpn, made), nullptr, false);
      CO_ASSERT_TRUE(client);
      EXPECT_EQ((*client)->Mode(), c.mode);
      for (int round = 0; round < 2; ++round) {
        auto conn = co_await (*client)->Dial(Context::Background());
        CO_ASSERT_TRUE(conn);
        std::string msg = Pattern(c.size, uint32_t(round + 7));
        auto back = co_await Exchange(*conn, msg);
        CO_ASSERT_TRUE(back);
        EXPECT_TRUE(*back == msg) << "round " << round;
        // The reported addresses are those of the HTTP connection.
        EXPECT_EQ((*conn)->RemoteAddr().port, srv.Addr().port);
        (void)(*conn)->Close();
      }
      // With reuse the second connection ran on the first one's transport.
      if (c.reuse) EXPECT_EQ(made->load(), 1);
      (void)(*client)->Close();
      srv.Close();
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, XHTTPRoundTrip, ::testing::ValuesIn(Cases()), Name);

}  // namespace
}  // namespace zelk::xhttp
