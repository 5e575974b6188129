/*
 * Runs HeadClient against a local TestHttpServer over real sockets, plain and with TLS. HeadN
 * dials once and sends its requests in turn over that connection, and each test then compares the
 * results with what the server recorded. The cases cover connection reuse, closing, both time
 * limits and certificate checks.
 */
#include "kernel/adapter/url_test_client.h"

#include <gtest/gtest.h>

#include "kernel/adapter/test_support.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/ntp/clock.h"

namespace zelk::adapter {
namespace {

using namespace std::chrono_literals;
using testing::TestCertificate;
using testing::TestHttpServer;

netio::Task<Result<netio::ConnPtr>> DialServer(const TestHttpServer& server) {
  co_return co_await netio::DialTCP(netio::Addr::FromIP("tcp", *netio::ParseIP("127.0.0.1"), server.port()));
}

// Status codes of `count` HEAD requests over one connection.
std::vector<Result<unsigned>> HeadN(const TestHttpServer& server, const std::string& url, HeadClientOptions options,
                                    int count) {
  // The lambda captures by reference, which works because RunTask hands back the finished vector
  // before HeadN returns. A failed dial yields a single error, whatever count is.
  return zelk::testing::RunTask([&]() -> netio::Task<std::vector<Result<unsigned>>> {
    std::vector<Result<unsigned>> out;
    auto conn = co_await DialServer(server);
    if (!conn) {
      out.push_back(Fail(conn.error()));
      co_return out;
    }
    HeadClient client(*conn, ParseTestURL(url).value(), std::move(options));
    for (int i = 0; i < count; ++i) out.push_back(co_await client.Head(Context::Background()));
    (void)(*conn)->Close();
    co_return out;
  });
}

TEST(HeadClient, SendsHeadRequestsOverOneConnection) {
  TestHttpServer server({.status = 302});
  auto got = HeadN(server, server.Url("http", "/gen?x=1"), {}, 2);
  ASSERT_TRUE(got[0] && got[1]);
  EXPECT_EQ(*got[0], 302u);  // a redirect is the answer
  EXPECT_EQ(*got[1], 302u);
  // Two answers but one accepted connection show that the second request reused the first one's.
  EXPECT_EQ(server.connections(), 1);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], fmt::format("HEAD /gen?x=1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", server.port()));
}

TEST(HeadClient, AResponseThatClosesEndsTheConnection) {
  TestHttpServer server({.close_after_response = true});
  const std::string url = server.Url("http");
  auto got = HeadN(server, url, {}, 2);
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(*got[0], 204u);
  // The first answer carried "Connection: close", so the client closed its side and the second
  // request has nothing to run on.
  ASSERT_FALSE(got[1]);
  EXPECT_TRUE(got[1].error().Message().starts_with(fmt::format("Head \"{}\": ", url))) << got[1].error().Message();
}

TEST(HeadClient, ASlowServerRunsIntoTheRequestTimeOut) {
  TestHttpServer server({.delay = 5s});
  const auto start = std::chrono::steady_clock::now();
  auto got = HeadN(server, server.Url("http"), {.request_timeout = 200ms}, 1);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got[0]);
  EXPECT_TRUE(got[0].error().IsTimeout()) << got[0].error().Message();
  // The bound lies under the server's 5 s delay, so passing it shows that the 200 ms limit ended
  // the wait and not the answer.
  EXPECT_LT(took, 4s);
}

TEST(HeadClient, HttpsOverTheSameConnection) {
  auto cert = TestCertificate::Make();
  TestHttpServer server({.tls = cert.ServerContext()});
  auto got = HeadN(server, server.Url("https"), {.tls = cert.ClientConfig()}, 2);
  ASSERT_TRUE(got[0]) << got[0].error().Message();
  ASSERT_TRUE(got[1]) << got[1].error().Message();
  EXPECT_EQ(*got[0], 204u);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HeadClient, HttpsChecksTheServerCertificate) {
  auto cert = TestCertificate::Make();
  // Same names and dates but another key, so only the missing trust in the server's certificate
  // can make the check fail.
  auto other = TestCertificate::Make();
  TestHttpServer server({.tls = cert.ServerContext()});
  auto got = HeadN(server, server.Url("https"), {.tls = other.ClientConfig()}, 1);
  ASSERT_FALSE(got[0]);
  EXPECT_NE(got[0].error().Message().find("tls: failed to verify certificate: x509: "), std::string::npos)
      << got[0].error().Message();
  // The handshake fails before the request is written, so the server has none to record.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HeadClient, CertificatesAreCheckedAtTheKernelClocksTime) {
  auto cert = TestCertificate::Make();  // valid from an hour ago for two hours
  TestHttpServer server({.tls = cert.ServerContext()});
  // The certificate expires one hour from now; moving the clock two hours ahead puts the check an
  // hour past its end.
  ntp::SetOffset(2h);
  auto got = HeadN(server, server.Url("https"), {.tls = cert.ClientConfig()}, 1);
  // Reset before the assertions, because a failing ASSERT returns at once and would leave the
  // shifted clock to later tests.
  ntp::SetOffset(0ns);
  ASSERT_FALSE(got[0]);
  EXPECT_NE(got[0].error().Message().find("x509: certificate has expired"), std::string::npos)
      << got[0].error().Message();
}

TEST(HeadClient, AServerThatNeverAnswersTheHandshakeTimesOut) {
  auto cert = TestCertificate::Make();
  TestHttpServer server({});  // plain HTTP: waits for a request line that never comes
  const auto start = std::chrono::steady_clock::now();
  // The request limit keeps its 30 s default, so the 200 ms handshake limit expires first and
  // gives the message its own wording.
  auto got = HeadN(server, server.Url("https"), {.tls_handshake_timeout = 200ms, .tls = cert.ClientConfig()}, 1);
  ASSERT_FALSE(got[0]);
  EXPECT_EQ(got[0].error().Message(), fmt::format("Head \"{}\": TLS handshake timeout", server.Url("https")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

}  // namespace
}  // namespace zelk::adapter
