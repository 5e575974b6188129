// The outbound against tinyproxy: CONNECT without and with Basic authorisation, and over TLS
// through an nginx front.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/adapter/outbound/http/test_support.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/nginx_stream.h"
#include "kernel/common/testing/proxy_peers.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/ca/ca.h"
#include "kernel/component/tls/engine/test_pki.h"

namespace zelk::outbound {
namespace {

using httptest::FromYaml;
using httptest::Target;

// An echo through the adapter's tunnel; "" when it came back, else what failed.
std::string TinyproxyEcho(Http& h) {
  // The lambda captures h by reference, which holds because RunTask returns the coroutine's string
  // and so is done with it before the caller's adapter can go away.
  return zelk::testing::RunTask([&]() -> netio::Task<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Port 0 lets the system pick a free port; the dial below reads the chosen one back from
    // LocalAddr, so parallel runs don't collide.
    auto ln = netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
    if (!ln) co_return "listen: " + ln.error().Message();
    // The host stays empty, so the tunnel's target is the literal address. Dialing before Accept
    // works because the listening socket's backlog completes the proxy's connection by itself. A
    // refusal by the proxy ends here, before an Accept that would wait for a connection that never
    // comes.
    auto c = co_await h.DialContext(Context::Background(), Target("", "127.0.0.1", (*ln)->LocalAddr().port));
    if (!c) co_return "dial: " + c.error().Message();
    auto accepted = co_await (*ln)->Accept();
    if (!accepted) co_return "accept: " + accepted.error().Message();
    // The echo runs detached, as it needs the bytes written below: awaiting it here would block
    // the coroutine that has to send them.
    boost::asio::co_spawn(accepted->executor, zelk::testing::Echo(accepted->conn), boost::asio::detached);
    // back has the length of msg, 17 bytes, so ReadFull stops exactly at the end of the echo.
    std::string msg = "through tinyproxy", back(msg.size(), '\0');
    if (!co_await (*c)->Write(std::as_bytes(std::span(msg)))) co_return "write failed";
    if (!co_await netio::ReadFull(**c, std::as_writable_bytes(std::span(back))) || back != msg) co_return "echo";
    (void)(*c)->Close();
    (void)(*ln)->Close();
    co_return "";
  });
}

std::string TinyproxyYaml(int port, const std::string& rest = "") {
  return "{name: tp, server: 127.0.0.1, port: " + std::to_string(port) + rest + "}";
}

TEST(HttpTinyproxy, Plain) {
  if (!zelk::testing::HaveProgram(zelk::testing::kTinyproxy)) GTEST_SKIP() << "tinyproxy is not installed";
  zelk::testing::TinyproxyServer proxy;
  ASSERT_TRUE(proxy.Ready());
  auto h = FromYaml(TinyproxyYaml(proxy.Port()));
  ASSERT_TRUE(h);
  EXPECT_EQ(TinyproxyEcho(**h), "");
}

TEST(HttpTinyproxy, BasicAuth) {
  if (!zelk::testing::HaveProgram(zelk::testing::kTinyproxy)) GTEST_SKIP() << "tinyproxy is not installed";
  zelk::testing::TinyproxyServer proxy("tpuser", "tppass");
  ASSERT_TRUE(proxy.Ready());
  auto good = FromYaml(TinyproxyYaml(proxy.Port(), ", username: tpuser, password: tppass"));
  ASSERT_TRUE(good);
  EXPECT_EQ(TinyproxyEcho(**good), "");
  // tinyproxy answers wrong credentials with 401 and missing ones with 407.
  auto wrong = FromYaml(TinyproxyYaml(proxy.Port(), ", username: tpuser, password: nope"));
  // Bad credentials don't stop the adapter from being built; they show only in the dial, hence the
  // "dial: " prefix expected below.
  ASSERT_TRUE(wrong);
  EXPECT_EQ(TinyproxyEcho(**wrong), "dial: can not connect remote err code: 401");
  auto none = FromYaml(TinyproxyYaml(proxy.Port()));
  ASSERT_TRUE(none);
  // Missing credentials have a fixed message of their own, while the 401 above comes out as the
  // general text with its status code.
  EXPECT_EQ(TinyproxyEcho(**none), "dial: HTTP need auth");
}

TEST(HttpTinyproxy, OverTLSWithSNI) {
  if (!zelk::testing::HaveProgram(zelk::testing::kTinyproxy)) GTEST_SKIP() << "tinyproxy is not installed";
  if (!zelk::testing::HaveNginxStream()) GTEST_SKIP() << "nginx with its stream module is not installed";
  zelk::testing::TinyproxyServer proxy("tpuser", "tppass");
  ASSERT_TRUE(proxy.Ready());
  tls::testing::TestPki pki;
  auto [cert, key] = pki.Files(pki.Leaf("P-256"), "front");
  // The front ends TLS and passes the stream to tinyproxy, so the entries below name the front's
  // port, not the proxy's.
  zelk::testing::NginxTlsFront front(pki.Dir(), cert, key, proxy.Port());
  ASSERT_TRUE(front.Ready());
  // This case runs before the test CA is added, so it can pass only because the chain isn't
  // verified.
  auto skip = FromYaml(TinyproxyYaml(front.Port(),
                                     ", tls: true, skip-cert-verify: true, username: tpuser, "
                                     "password: tppass"));
  ASSERT_TRUE(skip);
  EXPECT_EQ(TinyproxyEcho(**skip), "");

  // With the test CA trusted, the chain is checked for the "sni" name (the leaf is for
  // example.test and 127.0.0.1).
  ASSERT_TRUE(ca::AddCertificate(pki.CA().CertPEM()));
  auto byName =
      FromYaml(TinyproxyYaml(front.Port(), ", tls: true, sni: example.test, username: tpuser, password: tppass"));
  // No credentials are needed here: the handshake has to fail on the name before any CONNECT is
  // sent.
  auto wrongName = FromYaml(TinyproxyYaml(front.Port(), ", tls: true, sni: other.test"));
  // The added CA is process-wide state. Resetting it ahead of the assertions keeps a failed
  // ASSERT, which leaves the test at once, from passing it on to other tests. The dials below come
  // after the reset, so they also show that an adapter keeps the roots it was built with.
  ca::ResetCertificate();
  ASSERT_TRUE(byName);
  ASSERT_TRUE(wrongName);
  EXPECT_EQ(TinyproxyEcho(**byName), "");
  EXPECT_EQ(TinyproxyEcho(**wrongName), "dial: 127.0.0.1:" + std::to_string(front.Port()) +
                                            " connect error: x509: certificate is not valid for other.test");
}

}  // namespace
}  // namespace zelk::outbound
