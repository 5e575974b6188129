/*
 * Exercises URL parsing, redirects, failures, timeouts and TLS of the HTTP client against servers
 * on the loopback address. The HttpTest cases share a runtime that drives the coroutines, and Get
 * turns a request with its whole body into one blocking call. Plain HTTP is answered by handlers
 * inside the test, which also record what arrived; HTTPS is answered by an openssl s_server
 * process with a fresh certificate. User-Agent and certificate pool are process-wide, so a test
 * that changes one sets it again before it ends.
 */
#include "kernel/component/http/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kernel/common/net/relay.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/openssl_server.h"
#include "kernel/component/ca/ca.h"
#include "kernel/component/dialer/dialer.h"
#include "kernel/component/http/dial.h"
#include "kernel/component/http/tls_client.h"
#include "kernel/component/http/url.h"
#include "kernel/component/resource/file.h"
#include "kernel/component/resource/test_http_server.h"

namespace zelk::http {
namespace {

using namespace std::chrono_literals;
using resource::testing::TestHttpServer;
using resource::testing::TestReply;
using resource::testing::TestRequest;
using resource::testing::TestRuntime;

// One text to parse and the parts expected from it; when hostPort is null the other expectations
// are not looked at.
struct UrlCase {
  const char* text;
  const char* hostPort;  // nullptr: a parse error
  const char* target;
  const char* user;
  const char* password;
};

// The rows cover default ports (80 and 443), a scheme in capitals, a dropped fragment,
// percent-decoding of the credentials (u%40x is u@x) and a query without a path, which gains the
// slash. Rejected are an unknown or absent scheme, a port above 65535, an empty host and a broken
// percent escape.
TEST(Url, Parses) {
  const UrlCase cases[] = {
      {"http://example.com", "example.com:80", "/", "", ""},
      {"HTTPS://example.com/a/b?c=d#frag", "example.com:443", "/a/b?c=d", "", ""},
      {"http://u%40x:p%3Aw@[::1]:8080/x", "[::1]:8080", "/x", "u@x", "p:w"},
      {"http://user@10.0.0.1:81?q", "10.0.0.1:81", "/?q", "user", ""},
      {"ftp://example.com/", nullptr, "", "", ""},
      {"example.com/path", nullptr, "", "", ""},
      {"http://example.com:99999/", nullptr, "", "", ""},
      {"http://:80/", nullptr, "", "", ""},
      {"http://a%zz@host/", nullptr, "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.text);
    if (!c.hostPort) {
      EXPECT_FALSE(u) << c.text;
      continue;
    }
    // ASSERT rather than EXPECT, as the lines below dereference the result.
    ASSERT_TRUE(u) << c.text << ": " << u.error().Message();
    EXPECT_EQ(u->HostPort(), c.hostPort) << c.text;
    EXPECT_EQ(u->Target, c.target) << c.text;
    EXPECT_EQ(u->User, c.user) << c.text;
    EXPECT_EQ(u->Password, c.password) << c.text;
  }
}

// The base path is /dir/file, so "rel?y" replaces the last segment and the query, giving
// /dir/rel?y. A reference with its own host drops the base's port 81, and "//o2/p" takes over just
// the scheme.
TEST(Url, ResolvesRedirects) {
  auto base = *ParseUrl("http://h:81/dir/file?x");
  EXPECT_EQ(ResolveReference(base, "/abs")->String(), "http://h:81/abs");
  EXPECT_EQ(ResolveReference(base, "rel?y")->String(), "http://h:81/dir/rel?y");
  EXPECT_EQ(ResolveReference(base, "https://o/p")->String(), "https://o/p");
  EXPECT_EQ(ResolveReference(base, "//o2/p")->String(), "http://o2/p");
}

class HttpTest : public ::testing::Test {
 protected:
  // Runs request and body read to the end and returns status code and text. The lambda may capture
  // the arguments by reference because Run gives the result back before Get returns. The default
  // method is lower case, so the tests also cover its conversion to GET.
  Result<std::pair<int, std::string>> Get(std::string url, Header header = {}, std::string method = "get",
                                          std::string body = {}) {
    return rt_.Run([&]() -> netio::Task<Result<std::pair<int, std::string>>> {
      auto resp = co_await HttpRequest(Context::Background(), url, method, header, body);
      if (!resp) co_return Fail(resp.error());
      auto text = co_await resp->ReadBody();
      if (!text) co_return Fail(text.error());
      co_return std::pair(resp->StatusCode(), *text);
    });
  }
  TestRuntime rt_;
};

TEST_F(HttpTest, HeadersUserAgentAndBasicAuth) {
  TestHttpServer server(rt_, [](const TestRequest&) { return TestReply{200, "OK", {}, "hi"}; });
  auto url = server.Url("/p");
  url.insert(std::string("http://").size(), "alice:s%20cret@");
  auto r = Get(url, {{"user-agent", {"mine/1"}}, {"x-extra", {"a"}}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->first, 200);
  EXPECT_EQ(r->second, "hi");
  auto req = server.Requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.Header("user-agent"), "mine/1");
  EXPECT_EQ(req.Header("x-extra"), "a");
  EXPECT_EQ(req.Header("authorization"), "Basic YWxpY2U6cyBjcmV0");  // alice:s cret
  EXPECT_EQ(req.Header("host"), "127.0.0.1:" + std::to_string(server.Port()));

  SetUA("agent/2");
  ASSERT_TRUE(Get(server.Url("/q")));
  // The User-Agent is shared by the whole process; without this, later tests would send agent/2.
  SetUA("vorta.prime/1.10.0");
  EXPECT_EQ(server.Requests().at(1).Header("user-agent"), "agent/2");
  // The second URL carries no user, so no Authorization field may appear.
  EXPECT_EQ(server.Requests().at(1).Header("authorization"), "");
}

TEST_F(HttpTest, FollowsRedirects) {
  // /start answers the POST with 303, which makes it a GET without a body; /next gives the
  // relative "final", resolved to /final. The last reply echoes method and target, so its text
  // shows both effects.
  TestHttpServer server(rt_, [](const TestRequest& req) {
    if (req.target == "/start") return TestReply{303, "See Other", {{"Location", "/next"}}, ""};
    if (req.target == "/next") return TestReply{302, "Found", {{"Location", "final"}}, ""};
    if (req.target == "/loop") return TestReply{307, "Temporary Redirect", {{"Location", "/loop"}}, ""};
    return TestReply{200, "OK", {}, req.method + " " + req.target};
  });
  auto r = Get(server.Url("/start"), {}, "post", "payload");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->second, "GET /final");
  auto loop = Get(server.Url("/loop"));
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().Message().find("stopped after 10 redirects"), std::string::npos);
  // Three requests for /start, /next and /final, and ten for /loop before the limit stops it: 3 +
  // 10 = 13.
  EXPECT_EQ(server.Requests().size(), 13u);
}

TEST_F(HttpTest, RedirectToAnotherHostDropsCredentials) {
  TestHttpServer other(rt_, [](const TestRequest&) { return TestReply{200, "OK", {}, "other"}; });
  // Declared before origin, whose handler holds it by reference.
  std::string away = other.Url("/landed");
  TestHttpServer origin(rt_, [&](const TestRequest& req) {
    if (req.target == "/away") return TestReply{302, "Found", {{"Location", away}}, ""};
    if (req.target == "/here") return TestReply{302, "Found", {{"Location", "/stay"}}, ""};
    return TestReply{200, "OK", {}, "origin"};
  });
  // x-kept is the control: it must survive the redirect that removes the other two.
  Header secret{{"authorization", {"Bearer t0ken"}}, {"cookie", {"s=1"}}, {"x-kept", {"k"}}};
  // /here leads to /stay on the same host and port, so the second recorded request still has its
  // credentials.
  ASSERT_TRUE(Get(origin.Url("/here"), secret));
  EXPECT_EQ(origin.Requests().at(1).Header("authorization"), "Bearer t0ken");
  EXPECT_EQ(origin.Requests().at(1).Header("cookie"), "s=1");

  auto r = Get(origin.Url("/away"), secret);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->second, "other");
  auto landed = other.Requests().at(0);  // same address, other port: another origin
  EXPECT_EQ(landed.Header("authorization"), "");
  EXPECT_EQ(landed.Header("cookie"), "");
  EXPECT_EQ(landed.Header("x-kept"), "k");
}

TEST_F(HttpTest, RefusedConnectionFails) {
  // The inner block starts a server to learn a port that was just in use, then destroys it, so
  // that the request below finds no listener.
  uint16_t port;
  {
    TestHttpServer server(rt_, [](const TestRequest&) { return TestReply{}; });
    port = server.Port();
  }
  std::this_thread::sleep_for(20ms);
  auto r = Get("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(r);
  // The address is in the message because HttpRequest puts the URL in front of the cause.
  EXPECT_NE(r.error().Message().find("127.0.0.1"), std::string::npos) << r.error().Message();
}

TEST_F(HttpTest, AServerThatClosesWithoutAnsweringFailsTheRequest) {
  int port = 0;
  const int listener = zelk::testing::BindLoopback(SOCK_STREAM, &port);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // Takes the request and hangs up without a byte of answer.
  std::thread peer([listener] {
    const int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    // The request is read before the close, because closing a TCP socket with unread bytes can
    // reset the connection, and the client would then see a reset instead of an end of stream.
    char request[4096];
    (void)::read(c, request, sizeof request);
    ::close(c);
  });
  auto r = Get("http://127.0.0.1:" + std::to_string(port) + "/");
  // The thread still uses the listener in accept, so it is joined before the descriptor is closed.
  peer.join();
  ::close(listener);
  ASSERT_FALSE(r);
  // The parser has seen no byte, so Pump reports the unexpected end itself, and the kind survives
  // the wrapping in HttpRequest.
  EXPECT_TRUE(r.error().Is(ErrorKind::kUnexpectedEof)) << r.error().Message();
}

TEST_F(HttpTest, ContextEndsTheRequest) {
  TestHttpServer server(rt_, [](const TestRequest&) {
    TestReply r{200, "OK", {}, "late"};
    // Far longer than the 150 ms of the context, so an answer cannot win the race.
    r.stall = 3s;
    return r;
  });
  auto start = std::chrono::steady_clock::now();
  auto r = rt_.Run([&]() -> netio::Task<Result<int>> {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 150ms);
    auto resp = co_await HttpRequest(ctx, server.Url("/"), "GET", {}, {});
    if (!resp) co_return Fail(resp.error());
    co_return resp->StatusCode();
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsTimeout()) << r.error().Message();
  // Below the 3 s stall: a request that merely waited for the reply would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(HttpTest, ASilentTLSServerTimesTheHandshakeOut) {
  // The test server waits for an HTTP header that a TLS client never sends.
  TestHttpServer server(rt_, [](const TestRequest&) { return TestReply{}; });
  auto start = std::chrono::steady_clock::now();
  auto r = rt_.Run([&]() -> netio::Task<Result<netio::ConnPtr>> {
    auto raw = co_await dialer::DialContext(Context::Background(), "tcp", "127.0.0.1:" + std::to_string(server.Port()));
    if (!raw) co_return Fail(raw.error());
    // Called directly to choose a 200 ms limit instead of the one RoundTrip uses. The background
    // context has no deadline, so the timeout must come from the handshake limit.
    co_return co_await TlsClientWithin(Context::Background(), *raw, "127.0.0.1", {}, 200ms);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "TLS handshake timeout");
  EXPECT_TRUE(r.error().IsTimeout());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

// HTTPS against OpenSSL's own test server, whose certificate the kernel's pool is given.
// `openssl s_server -www` with a fresh certificate for 127.0.0.1.
class OpensslServer {
 public:
  explicit OpensslServer(const std::filesystem::path& dir) {
    cert_ = (dir / "cert.pem").string();
    const std::string key = (dir / "key.pem").string();
    const std::string gen =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + cert_ + " >/dev/null 2>&1";
    // Without a usable openssl command server_ stays null, Running gives false and the tests skip.
    if (std::system(gen.c_str()) != 0) return;
    server_ =
        std::make_unique<zelk::testing::OpensslServer>(std::vector<std::string>{"-www", "-cert", cert_, "-key", key});
  }
  bool Running() const { return server_ && server_->Port() > 0; }
  // Call after Running has returned true, since server_ may be null.
  uint16_t Port() const { return static_cast<uint16_t>(server_->Port()); }
  const std::string& Cert() const { return cert_; }

 private:
  std::string cert_;
  std::unique_ptr<zelk::testing::OpensslServer> server_;
};

TEST_F(HttpTest, HttpsVerifiesTheServer) {
  // The process id keeps test processes that run side by side out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("http-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    OpensslServer server(dir);
    if (!server.Running()) GTEST_SKIP() << "openssl s_server unavailable";
    auto pem = resource::ReadFile(server.Cert());
    ASSERT_TRUE(pem);
    // Unknown to the pool first.
    auto unknown = Get("https://127.0.0.1:" + std::to_string(server.Port()) + "/");
    // This must come before AddCertificate: the self-signed certificate is refused while the pool
    // does not hold it.
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().Message().find("certificate"), std::string::npos) << unknown.error().Message();
    ASSERT_TRUE(ca::AddCertificate(*pem));
    auto ok = Get("https://127.0.0.1:" + std::to_string(server.Port()) + "/");
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_EQ(ok->first, 200);
    // A word from the status page that s_server -www sends, so the body was really read through
    // TLS.
    EXPECT_NE(ok->second.find("Ciphers"), std::string::npos);
    // The certificate names 127.0.0.1 only.
    auto wrongName = Get("https://localhost:" + std::to_string(server.Port()) + "/");
    // The pool holds the certificate by now, so this failure comes from the name and not from an
    // unknown issuer.
    ASSERT_FALSE(wrongName);
    EXPECT_NE(wrongName.error().Message().find("certificate"), std::string::npos) << wrongName.error().Message();
    // Empties the process-wide pool of the test's certificate, so later tests do not trust it.
    ca::ResetCertificate();
  }
  std::filesystem::remove_all(dir);
}

// OpenSSL reports through a per-thread error queue; an error left there by other work on the
// same thread (a failed handshake whose task moved on to another thread) must not fail a later
// connection's read.
TEST(TlsClientTest, AnErrorLeftOnTheThreadDoesNotFailARead) {
  auto dir = std::filesystem::temp_directory_path() / ("tls-stale-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    OpensslServer server(dir);
    if (!server.Running()) GTEST_SKIP() << "openssl s_server unavailable";
    auto pem = resource::ReadFile(server.Cert());
    ASSERT_TRUE(pem);
    ASSERT_TRUE(ca::AddCertificate(*pem));
    auto to = netio::ParseAddrPort("tcp", "127.0.0.1:" + std::to_string(server.Port()));
    ASSERT_TRUE(to);
    boost::asio::io_context io;  // one thread: the queue written below is the handshake's
    auto handshake = [&]() -> netio::Task<Result<void>> {
      auto raw = co_await netio::DialTCP(*to);
      if (!raw) co_return Fail(raw.error());
      auto tls = co_await TlsClient(*raw, "127.0.0.1", ca::Option{});
      if (!tls) co_return Fail(tls.error());
      // A complete request, so the server has a reply to send and the read below has something to
      // return.
      std::string_view get = "GET / HTTP/1.0\r\n\r\n";
      auto w = co_await (*tls)->Write(std::as_bytes(std::span(get.data(), get.size())));
      if (!w) co_return Fail(w.error());
      // Queued after the write and right before the read, as a leftover of other work would be.
      // SSL_get_error looks at the thread's queue, so a read that does not clear it first would
      // take this entry for its own failure.
      ERR_raise(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED);
      // A part of the reply is enough, as the test asks whether the read succeeds and not what it
      // returns.
      std::byte reply[64];
      auto n = co_await (*tls)->Read(reply);
      (*tls)->Close();
      if (!n) co_return Fail(n.error());
      co_return Result<void>{};
    };
    auto done = boost::asio::co_spawn(io, handshake(), boost::asio::use_future);
    // Runs until the coroutine has finished, so the get below does not block.
    io.run();
    auto r = done.get();
    EXPECT_TRUE(r) << r.error().Message();
    ca::ResetCertificate();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelk::http
