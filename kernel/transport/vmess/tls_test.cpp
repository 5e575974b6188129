// StreamTLSConn against a real peer (openssl s_server) on the plain and fingerprinted paths,
// with certificate pinning, the Restls path through our Restls server in front of it, and the
// JLS path against our own JLS server.
#include "kernel/transport/vmess/tls.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kernel/common/convert/base64.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/openssl_server.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/component/ca/verify.h"
#include "kernel/component/ech/generate.h"
#include "kernel/component/ech/handshake/session.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/jls/server.h"
#include "kernel/transport/restls/server.h"

namespace zelk::vmess {
namespace {

using zelk::testing::RunTask;

// Given a null output pointer, i2d_X509 allocates the buffer itself and returns its length. The
// bytes are copied into the string before the buffer is freed with OPENSSL_free, the counterpart
// of that allocation.
std::string DER(X509* cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

// Gives each test its own openssl server on the loopback address and the pin of that server's
// certificate. Tests differ only in the TLSConfig they pass to Fetch, which returns either the
// first line of the reply or the error of the dial or handshake.
class StreamTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [cert, key] = pki_.Files(pki_.Leaf("P-256"), "site");
    // With -www the server answers an HTTP request with a status page, so a reply proves that data
    // passes in both directions.
    site_ =
        std::make_unique<zelk::testing::OpensslServer>(std::vector<std::string>{"-cert", cert, "-key", key, "-www"});
    // Skipping in SetUp also keeps the test body from running.
    if (site_->Port() == 0) GTEST_SKIP() << "openssl s_server did not start";
    // Relies on Leaf returning the same certificate for the same key type; a new one would not
    // match what the server presents.
    pin_ = ca::CalculateFingerprint(DER(pki_.Leaf("P-256").cert.get()));
  }

  // Dials the site, wraps the connection and fetches the status page's first line.
  Result<std::string> Fetch(TLSConfig config) {
    return RunTask([&]() -> netio::Task<Result<std::string>> {
      auto raw = co_await netio::DialTCP(
          netio::Addr::FromIP("tcp", boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(site_->Port())));
      if (!raw) co_return Fail(raw.error());
      auto conn = co_await StreamTLSConn(Context::Background(), *raw, config);
      // After a failed handshake the raw connection still belongs to the caller, so it is closed
      // here.
      if (!conn) {
        (void)(*raw)->Close();
        co_return Fail(conn.error());
      }
      const std::string request = "GET / HTTP/1.0\r\n\r\n";
      (void)co_await (*conn)->Write(std::as_bytes(std::span(request)));
      std::string got;
      std::array<std::byte, 1024> buf{};
      // The status line may arrive in pieces, so reading goes on until a newline. A read error or
      // the end of the stream stops the loop, and what has arrived so far is returned, possibly
      // nothing; the comparison in the test then fails.
      while (got.find('\n') == std::string::npos) {
        auto n = co_await (*conn)->Read(buf);
        if (!n) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      (void)(*conn)->Close();
      co_return got.substr(0, got.find("\r\n"));
    });
  }

  // Members are destroyed in reverse order, so the server goes before the PKI that issued its
  // certificate.
  tls::testing::TestPki pki_;
  std::unique_ptr<zelk::testing::OpensslServer> site_;
  std::string pin_;
};

// "" and "none" take the plain path, "chrome" and "firefox" the fingerprinted one. SkipCertVerify
// stays false and the test CA is not a trusted root, so it is the matching pin alone that lets the
// first fetch succeed.
TEST_F(StreamTLS, PinnedCertificateOnPlainAndFingerprintedPaths) {
  for (std::string fingerprint : {"", "none", "chrome", "firefox"}) {
    TLSConfig config;
    config.Host = "example.test";
    config.ClientFingerprint = fingerprint;
    config.FingerPrint = pin_;
    auto got = Fetch(config);
    ASSERT_TRUE(got) << fingerprint << ": " << got.error().Message();
    EXPECT_EQ(*got, "HTTP/1.0 200 ok") << fingerprint;

    // 64 hexadecimal digits are a well-formed SHA-256 value, so this pin is accepted as a setting
    // and fails only when compared with the certificate.
    config.FingerPrint = std::string(64, 'a');
    got = Fetch(config);
    ASSERT_FALSE(got) << fingerprint;
    EXPECT_NE(got.error().Message().find("certificate fingerprints do not match"), std::string::npos)
        << fingerprint << ": " << got.error().Message();
  }
}

// Without a pin the chain is checked against the kernel's roots, which don't hold the test CA. The
// second fetch changes nothing but SkipCertVerify, so the first failure must come from
// verification.
TEST_F(StreamTLS, UntrustedChainFailsUnlessSkipped) {
  for (std::string fingerprint : {"", "chrome"}) {
    TLSConfig config;
    config.Host = "example.test";
    config.ClientFingerprint = fingerprint;
    auto got = Fetch(config);
    ASSERT_FALSE(got) << fingerprint;
    EXPECT_NE(got.error().Message().find("x509"), std::string::npos) << got.error().Message();
    config.SkipCertVerify = true;
    got = Fetch(config);
    ASSERT_TRUE(got) << fingerprint << ": " << got.error().Message();
    EXPECT_EQ(*got, "HTTP/1.0 200 ok");
  }
}

TEST_F(StreamTLS, SettingErrors) {
  TLSConfig config;
  config.Host = "example.test";
  // Even an empty RealityConfig makes the optional set. No client fingerprint is given, so the
  // plain path is taken, and it rejects REALITY.
  config.Reality = tlsclient::RealityConfig{};
  auto got = Fetch(config);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "REALITY is based on uTLS, please set a client-fingerprint");
  config.Reality.reset();
  // FingerPrint is the certificate pin, not the browser to imitate. A browser name there is an
  // easy mix-up, and the error is expected to point to client-fingerprint.
  config.FingerPrint = "chrome";
  got = Fetch(config);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("client-fingerprint"), std::string::npos) << got.error().Message();
  // Restls applies the pin to its own settings before its handshake.
  config.Restls = restls::NewRestlsConfig("", "pw", "tls13", "", "").value();
  // The Restls branch returns before ToStdConfig is reached, so this checks a second place where
  // the pin is parsed.
  got = Fetch(config);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("client-fingerprint"), std::string::npos) << got.error().Message();
}

// Restls through our Restls server in front of the site: the pin of the site's certificate
// decides, and the inner stream reaches the server (here an echo).
TEST_F(StreamTLS, RestlsThroughOurServerInFrontOfTheSite) {
  // The server passes the handshake on to the site, so the certificate the client sees, and pins,
  // is the site's.
  auto server =
      restls::NewServerConfig("127.0.0.1:" + std::to_string(site_->Port()), "restls-pw", "", 0, 0,
                              [](Context, std::string, std::string address) -> netio::Task<Result<netio::ConnPtr>> {
                                co_return co_await netio::DialTCP(*netio::ParseAddrPort("tcp", address));
                              });
  ASSERT_TRUE(server);
  // Runs one exchange over a fresh connection pair. It returns either the echoed text or the
  // client's error message, so both outcomes are compared as plain strings.
  auto exchange = [&](std::string pin) {
    TLSConfig config;
    config.Host = "example.test";
    config.FingerPrint = std::move(pin);
    // "ignored.test" is overwritten with config.Host by StreamTLSConn.
    config.Restls = restls::NewRestlsConfig("ignored.test", "restls-pw", "tls13", "", "chrome").value();
    return RunTask([&]() -> netio::Task<std::string> {
      auto [a, b] = co_await zelk::testing::TcpPair();
      // serve and client take what they need as parameters, which are kept in the coroutine's own
      // frame.
      auto serve = [](netio::ConnPtr raw, std::shared_ptr<const restls::ServerConfig> config) -> netio::Task<void> {
        auto inner = co_await restls::Server(Context::Background(), raw, config);
        if (!inner) co_return;
        std::array<std::byte, 64> buf{};
        // A single read is enough for the five bytes the client sends.
        if (auto n = co_await (*inner)->Read(buf)) (void)co_await (*inner)->Write(std::span(buf).first(*n));
        (void)(*inner)->Close();
      };
      auto client = [](netio::ConnPtr raw, TLSConfig config) -> netio::Task<std::string> {
        auto conn = co_await StreamTLSConn(Context::Background(), raw, config);
        if (!conn) {
          (void)raw->Close();
          co_return conn.error().Message();
        }
        (void)co_await (*conn)->Write(std::as_bytes(std::span("hello", 5)));
        std::array<std::byte, 64> buf{};
        auto n = co_await (*conn)->Read(buf);
        (void)(*conn)->Close();
        if (!n) co_return n.error().Message();
        co_return std::string(reinterpret_cast<const char*>(buf.data()), *n);
      };
      using namespace boost::asio::experimental::awaitable_operators;
      // Waits for both sides. serve yields nothing, so the result is the client's string.
      co_return co_await (serve(b, *server) && client(a, config));
    });
  };
  EXPECT_EQ(exchange(pin_), "hello");
  EXPECT_EQ(exchange(std::string(64, 'b')), "certificate fingerprints do not match");
}

// The fallback dialer fails every time, so the client can succeed only by being recognised as a
// JLS user, not by being passed on to a site.
TEST(StreamTLSJLS, ReachesOurJLSServer) {
  auto server = jls::NewServerConfig(
      "example.test", "127.0.0.1:1", {{"alice", "secret"}}, 0,
      [](Context, std::string, std::string) -> netio::Task<Result<netio::ConnPtr>> {
        co_return Fail(Error("no site"));
      },
      std::nullopt);
  ASSERT_TRUE(server);
  auto result = RunTask([&]() -> netio::Task<std::pair<std::string, std::string>> {
    auto [a, b] = co_await zelk::testing::TcpPair();
    // first holds the client's outcome; second holds the user name the server recognised, or its
    // error.
    std::pair<std::string, std::string> out;
    // The connection pointers are copied out of the structured binding. The rest is captured by
    // reference, which holds because this coroutine waits for both lambdas before it returns.
    auto serve = [&, b = b]() -> netio::Task<void> {
      auto c = co_await jls::Server(Context::Background(), b, *server);
      out.second = c ? jls::UserFromConn(*c).first : c.error().Message();
      if (c) (void)(*c)->Close();
    };
    auto dial = [&, a = a]() -> netio::Task<void> {
      TLSConfig config;
      config.Host = "example.test";
      config.ClientFingerprint = "chrome";
      config.JLS = jls::Config{jls::User{"alice", "secret"}};
      auto c = co_await StreamTLSConn(Context::Background(), a, config);
      out.first = c ? "ok" : c.error().Message();
      if (c) (void)(*c)->Close();
    };
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (serve() && dial());
    co_return out;
  });
  EXPECT_EQ(result.first, "ok");
  EXPECT_EQ(result.second, "alice");
}

// ECH on both paths against our ECH server: the inner hello is taken, and the pin still holds.
TEST(StreamTLSECH, InnerHelloAcceptedAndPinChecked) {
  tls::testing::TestPki pki;
  // The certificate covers both the outer name, public.test, and the inner one, example.test.
  auto leaf = tls::testing::MakeCert({.altNames = "DNS:example.test,DNS:public.test", .keyType = "P-256"}, &pki.CA());
  // One call makes both halves: the PEM keys go to the server and the list to the client, so the
  // two match.
  auto keys = ech::GenerateECHKeys("public.test").value();
  ech::handshake::ServerSettings settings;
  auto serverTLS = std::make_shared<tls::ServerConfig>();
  serverTLS->certificate = pki.Certificate(leaf);
  settings.tls = serverTLS;
  ASSERT_TRUE(ech::handshake::LoadECHKey(keys.KeysPEM, settings));
  // The list is binary, and a fixed configuration takes it as base64 text.
  auto echConfig =
      ech::NewFixedConfig(
          convert::EncodeBase64(std::string_view(reinterpret_cast<const char*>(keys.List.data()), keys.List.size()),
                                convert::Alphabet::kStd, true))
          .value();
  const std::string pin = ca::CalculateFingerprint(DER(leaf.cert.get()));

  struct Case {
    std::string fingerprint, pin;
    bool ok;
  };
  // Each path runs once with the right pin and once with a wrong but well-formed one, to show that
  // ECH does not bypass the pin.
  for (const auto& c : std::vector<Case>{{"", pin, true},
                                         {"chrome", pin, true},
                                         {"", std::string(64, 'b'), false},
                                         {"chrome", std::string(64, 'b'), false}}) {
    auto result = RunTask([&]() -> netio::Task<std::pair<std::string, std::string>> {
      auto [a, b] = co_await zelk::testing::TcpPair();
      std::pair<std::string, std::string> out;
      auto serve = [&, b = b]() -> netio::Task<void> {
        auto sc = co_await ech::handshake::Server(b, settings);
        // Records the name the server ended up with. It tells the two hellos apart: example.test
        // comes from the inner one, public.test from the outer.
        out.second = sc ? (*sc)->State().server_name : sc.error().Message();
        if (sc) (void)(*sc)->Close();
        (void)b->Close();
      };
      auto dial = [&, a = a]() -> netio::Task<void> {
        TLSConfig config;
        config.Host = "example.test";
        config.ClientFingerprint = c.fingerprint;
        config.FingerPrint = c.pin;
        config.ECH = echConfig;
        auto conn = co_await StreamTLSConn(Context::Background(), a, config);
        if (conn) {
          // Acceptance can be read only from the TLS connection type. If the cast gives null, the
          // result is "not accepted" and the test fails without a null dereference.
          auto t = std::dynamic_pointer_cast<tls::Conn>(*conn);
          out.first = t && t->State().ech_accepted ? "accepted" : "not accepted";
          (void)(*conn)->Close();
        } else {
          out.first = conn.error().Message();
        }
        (void)a->Close();
      };
      using namespace boost::asio::experimental::awaitable_operators;
      co_await (serve() && dial());
      co_return out;
    });
    if (c.ok) {
      EXPECT_EQ(result.first, "accepted") << c.fingerprint;
      EXPECT_EQ(result.second, "example.test") << c.fingerprint;
    } else {
      // With the wrong pin only the client's message is checked; the server's outcome is left
      // open.
      EXPECT_NE(result.first.find("certificate fingerprints do not match"), std::string::npos)
          << c.fingerprint << ": " << result.first;
    }
  }
}

}  // namespace
}  // namespace zelk::vmess
