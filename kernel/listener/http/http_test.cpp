#include "kernel/listener/http/http.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "kernel/common/log/log.h"
#include "kernel/common/testing/scripted_server.h"
#include "kernel/component/auth/auth.h"
#include "kernel/listener/http/headers.h"
#include "kernel/listener/http/server.h"
#include "kernel/listener/socks/test_support.h"

namespace zelk::listener::http {
namespace {

using namespace listener::testing;

class HTTPListenerTest : public ::testing::Test {
 protected:
  // A request head in absolute form for the origin, with its Host header.
  std::string Get(const std::string& path, const std::string& extra = "") const {
    return "GET " + origin_.URL(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin_.Port()) + "\r\n" +
           extra + "\r\n";
  }
  void SetUp() override {
    if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
    AllowAllPeers();
    auto l = New(rig_.Executor(), "127.0.0.1:0", rig_.Tunnel(), {});
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = *l;
  }
  void TearDown() override { auth::Default()->SetAuthenticator(nullptr); }
  std::string Proxy() const { return "http://" + listener_->Address(); }
  uint16_t Port() const { return PortOf(listener_->Address()); }

  Rig& rig_ = Rig::Shared();
  Origin origin_{rig_.Executor()};
  ListenerPtr listener_;
};

TEST_F(HTTPListenerTest, CurlForwardsPlainRequestsOverOneKeptAliveConnection) {
  auto r = Curl(fmt::format("-x {} {} {}", Proxy(), origin_.URL("/one"), origin_.URL("/two")));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "origin:/oneorigin:/two");
  // The second request went over the pooled upstream connection.
  EXPECT_EQ(origin_.Connections(), 1);
  auto post = Curl(fmt::format("-x {} -d payload {}", Proxy(), origin_.URL("/post")));
  EXPECT_EQ(post.out, "origin:/post|payload");
}

TEST_F(HTTPListenerTest, CurlTunnelsThroughConnect) {
  auto r = Curl(fmt::format("-p -x {} {}", Proxy(), origin_.URL("/tunnelled")));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "origin:/tunnelled");
}

TEST_F(HTTPListenerTest, ProxyAuthorization) {
  auth::Default()->SetAuthenticator(zelk::auth::NewAuthenticator({{"alice", "secret"}}));
  struct Case {
    const char* flags;
    const char* code;
  } cases[] = {
      {"", "407"},
      {"--proxy-user alice:wrong", "403"},
      {"--proxy-user alice:secret", "200"},
      {"-p --proxy-user alice:secret", "200"},
      {"-p --proxy-user alice:wrong", "403"},
  };
  for (const auto& c : cases) {
    auto r = Curl(fmt::format("-o /dev/null -w %{{http_code}} -x {} {} {}", Proxy(), c.flags, origin_.URL()));
    // A refused CONNECT is reported by curl as a tunnel failure naming the status.
    EXPECT_NE(r.out.find(c.code), std::string::npos) << c.flags << ": " << r.out;
  }
}

TEST_F(HTTPListenerTest, TrustedConnectionNeedsNoFurtherCredentialsAndRefusalsAreLogged) {
  auth::Default()->SetAuthenticator(zelk::auth::NewAuthenticator({{"alice", "secret"}}));
  auto sub = log::Subscribe();
  RawClient c(Port());
  c.Send(Get("/a", "Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic bm9jb2xvbg==\r\n"));  // "nocolon"
  auto refused = c.Read(12);
  EXPECT_EQ(refused, "HTTP/1.1 403");
  bool logged = false;
  for (int i = 0; i < 40 && !logged; ++i) {
    auto e = sub.ReceiveFor(std::chrono::milliseconds(50));
    logged = e && e->Payload.starts_with("Auth failed from 127.0.0.1:");
  }
  log::UnSubscribe(sub);
  EXPECT_TRUE(logged);
  RawClient good(Port());
  good.Send(Get("/a", "Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n"));
  std::string first = good.ReadUntil("origin:/a");
  EXPECT_TRUE(first.ends_with("origin:/a")) << first;
  // Without credentials, on the trusted connection; without keep-alive it closes afterwards.
  good.Send(Get("/b"));
  bool closed = false;
  auto second = good.ReadToEnd(&closed);
  EXPECT_TRUE(second.ends_with("origin:/b")) << second;
  EXPECT_TRUE(closed);
}

TEST_F(HTTPListenerTest, LocalAnswersAndHostileRequests) {
  struct Case {
    const char* name;
    std::string send;
    std::string replyPrefix;  // "" when nothing may be written
  } cases[] = {
      {"origin form", "GET /path HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"origin form holding a URL", "GET /go?to=http://127.0.0.1:1/ HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"unreachable", "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", "HTTP/1.1 502 Bad Gateway\r\n"},
      {"garbage", std::string(100, '\x16'), ""},
      {"truncated head", "GET http://127.0.0.1/ HTTP/1.1\r\nHost: x", ""},
      {"oversized head", "GET http://127.0.0.1/ HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", ""},
      // The upstream exchange fails on the body: a gateway error.
      {"bad chunk",
       "POST " + origin_.URL() + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin_.Port()) +
           "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 502 Bad Gateway\r\n"},
  };
  for (const auto& c : cases) {
    RawClient client(Port());
    client.Send(c.send);
    client.ShutWrite();
    bool closed = false;
    auto got = client.ReadToEnd(&closed);
    EXPECT_TRUE(closed) << c.name;
    if (c.replyPrefix.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_TRUE(got.starts_with(c.replyPrefix)) << c.name << ": " << got;
    }
  }
}

TEST_F(HTTPListenerTest, OriginFormAnswerKeepsAKeptAliveConnectionOpen) {
  RawClient c(Port());
  c.Send("GET /path HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\n\r\n");
  std::string head = c.Read(12);
  EXPECT_EQ(head, "HTTP/1.1 400");
  auto rest = c.ReadUntil("\r\n\r\n");
  EXPECT_NE(rest.find("Proxy-Connection: keep-alive"), std::string::npos) << rest;
  c.Send(Get("/after"));
  auto next = c.ReadToEnd();
  EXPECT_TRUE(next.ends_with("origin:/after")) << next;
}

TEST_F(HTTPListenerTest, HopByHopHeadersAreNotForwarded) {
  RawClient c(Port());
  c.Send(
      Get("/h", "Connection: keep-alive, X-Secret\r\nX-Secret: 1\r\nX-Kept: 2\r\nProxy-Authorization: Basic eDp5\r\n"));
  auto resp = c.ReadToEnd();
  EXPECT_NE(resp.find("Connection: close"), std::string::npos) << resp;
  auto head = origin_.LastHead();
  EXPECT_TRUE(head.starts_with("GET /h HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("X-Kept: 2"), std::string::npos) << head;
  for (const char* gone : {"X-Secret", "Connection", "Proxy-Authorization"}) {
    EXPECT_EQ(head.find(gone), std::string::npos) << gone << " in " << head;
  }
}

TEST_F(HTTPListenerTest, UpgradeAnsweredWithoutSwitchingIsPassedOnAndEnds) {
  RawClient c(Port());
  c.Send(Get("/ws", "Connection: Upgrade\r\nUpgrade: websocket\r\nProxy-Connection: keep-alive\r\n"));
  bool closed = false;
  auto resp = c.ReadToEnd(&closed);
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 200 OK\r\n")) << resp;
  EXPECT_TRUE(resp.ends_with("origin:/ws")) << resp;
  EXPECT_TRUE(closed);
  // The origin saw the upgrade headers, in origin form.
  auto head = origin_.LastHead();
  EXPECT_TRUE(head.starts_with("GET /ws HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("Upgrade: websocket"), std::string::npos) << head;
  EXPECT_EQ(head.find("Proxy-Connection"), std::string::npos) << head;
}

TEST_F(HTTPListenerTest, ConnectWithPipelinedDataAndTheSplicePath) {
  Rig fresh(1);  // its thread's pipe pool starts empty, in every round of a repeated run
  auto l = *New(fresh.Executor(), "127.0.0.1:0", fresh.Tunnel(), {});
  int before = OpenPipes();
  RawClient c(PortOf(l->Address()));
  std::string target = "127.0.0.1:" + std::to_string(origin_.Port());
  c.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\nGET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string established = c.Read(39);
  EXPECT_EQ(established, "HTTP/1.1 200 Connection established\r\n\r\n");
  c.ShutWrite();
  auto body = c.ReadToEnd();
  EXPECT_GE(body.size(), size_t{4 << 20});
  EXPECT_GE(OpenPipes(), before + 2);
}

// An origin that answers one request with `body` bytes, framed by a Content-Length or running
// until the connection ends, then ends the connection with a reset or with a FIN, once its
// peer has acknowledged everything (so the reset drops nothing at the origin itself).
class AnswerThenEndOrigin {
 public:
  struct Answer {
    size_t body = 256 * 1024;  // more than the inbound's head buffer holds
    bool content_length = false;
    bool reset = true;
  };
  explicit AnswerThenEndOrigin(Answer answer) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, answer] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char ch;
      while (!head.ends_with("\r\n\r\n") && ::recv(c, &ch, 1, 0) == 1) head += ch;
      const std::string reply =
          "HTTP/1.1 200 OK\r\nConnection: close\r\n" +
          (answer.content_length ? "Content-Length: " + std::to_string(answer.body) + "\r\n" : std::string()) + "\r\n" +
          Body(answer.body);
      for (size_t done = 0; done < reply.size();) {
        ssize_t n = ::send(c, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      for (int i = 0; i < 60000 && Unacknowledged(c) > 0; ++i) {
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, 1);  // a millisecond's pause that the destructor's shutdown cuts short
        if (p.revents) break;
      }
      if (answer.reset) {
        linger lg{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      }
      ::close(c);
    });
  }
  ~AnswerThenEndOrigin() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }
  static std::string Body(size_t size) {
    std::string body(size, 'x');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 23);
    return body;
  }

 private:
  static int Unacknowledged(int fd) {
    int queued = 0;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : 0;
  }
  int fd_;
  int port_ = 0;
  std::thread thread_;
};

// A body that runs until the upstream connection ends reaches the client with the same end: a
// cut one (a reset) must not look complete.
TEST_F(HTTPListenerTest, ACloseDelimitedBodyEndsAsTheUpstreamEndedIt) {
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "FIN");
    AnswerThenEndOrigin origin({.reset = reset});
    const std::string target = origin.Target();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(Port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string request = "GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string got;
    int end = 0;
    for (;;) {
      char buf[512];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        end = n == 0 ? 0 : errno;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (reset) {
      EXPECT_EQ(end, ECONNRESET) << got.size() << " bytes, then " << std::strerror(end);
    } else {
      EXPECT_EQ(end, 0) << std::strerror(end);
    }
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + AnswerThenEndOrigin::Body(256 * 1024))) << got.size();
  }
}

// curl, through a CONNECT tunnel and as a plain proxied request: an answer cut by the origin's
// reset fails the download (a reset after a body framed by its end would otherwise be taken for
// the end), and a whole answer followed by a reset reaches a slow client whole.
TEST_F(HTTPListenerTest, CurlMeetsTheOriginsResetAsACutAndStillGetsAWholeAnswer) {
  struct Case {
    const char* name;
    AnswerThenEndOrigin::Answer answer;
    const char* curl;
    bool whole;  // curl succeeds with every byte
  } cases[] = {
      {"close-delimited, reset, plain", {.reset = true}, "", false},
      {"close-delimited, reset, CONNECT", {.reset = true}, "-p", false},
      {"close-delimited, FIN, plain", {.reset = false}, "", true},
      {"close-delimited, FIN, CONNECT", {.reset = false}, "-p", true},
      {"framed, reset, slow plain", {.body = 2 << 20, .content_length = true, .reset = true}, "--limit-rate 1M", true},
      {"framed, reset, slow CONNECT",
       {.body = 2 << 20, .content_length = true, .reset = true},
       "-p --limit-rate 1M",
       true},
  };
  auto tail = [](const std::string& out) { return out.substr(out.size() - std::min<size_t>(out.size(), 200)); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerThenEndOrigin origin(c.answer);
    auto r = Curl(fmt::format("--max-time 120 -o - -x {} {} http://{}/", Proxy(), c.curl, origin.Target()));
    if (c.whole) {
      EXPECT_EQ(r.status, 0) << tail(r.out);
      EXPECT_TRUE(r.out == AnswerThenEndOrigin::Body(c.answer.body)) << r.out.size() << " bytes";
    } else {
      // 56: "Recv failure: Connection reset by peer"; 18: a transfer closed with data left.
      EXPECT_TRUE(r.status == 56 || r.status == 18) << r.status << ": " << tail(r.out);
    }
  }
}

TEST(HTTPHeaders, HostPortEighty) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"example.com:80", "example.com"},
               {"1.2.3.4:80", "1.2.3.4"},
               {"[::1]:80", "[::1]"},
               {"example.com:8080", "example.com:8080"},
               {"example.com", "example.com"}};
  for (const auto& c : cases) {
    Request req;
    req.host = c.in;
    req.header.Set("Host", c.in);
    removeExtraHTTPHostPort(req);
    EXPECT_EQ(req.host, c.out);
    EXPECT_EQ(req.urlHost, c.out);
    EXPECT_EQ(req.header.Get("host"), c.out);
  }
  Request up;
  up.header.Add("Connection", "keep-alive, upgrade");
  EXPECT_TRUE(isUpgradeRequest(up));
}

}  // namespace
}  // namespace zelk::listener::http

namespace zelk::listener::http {
namespace {

// An https upstream that accepts the connection and never answers the TLS handshake: the
// request gets a gateway error once the handshake time is over, instead of hanging.
TEST_F(HTTPListenerTest, SilentTlsUpstreamGetsABadGateway) {
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 4), 0);  // connections complete in the backlog and hear nothing
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string authority = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  RawClient client(Port());
  client.Send("GET https://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  pollfd p{client.Fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1) << "no answer while the upstream stays silent";
  EXPECT_TRUE(client.ReadUntil("\r\n").starts_with("HTTP/1.1 502 Bad Gateway"));
  ::close(silent);
}

}  // namespace
}  // namespace zelk::listener::http

namespace zelk::listener::http {
namespace {

// A pooled upstream connection is closed once it has waited for the idle time: the next
// request of the kept-alive client opens a new one.
TEST_F(HTTPListenerTest, PooledUpstreamsAreClosedAfterTheIdleTime) {
  SetUpstreamIdleTimeout(std::chrono::milliseconds(300));
  RawClient client(Port());
  const int before = origin_.Connections();
  client.Send(Get("/a", "Proxy-Connection: keep-alive\r\n"));
  EXPECT_NE(client.ReadUntil("origin:/a").find("origin:/a"), std::string::npos);
  client.Send(Get("/b", "Proxy-Connection: keep-alive\r\n"));
  EXPECT_NE(client.ReadUntil("origin:/b").find("origin:/b"), std::string::npos);
  EXPECT_EQ(origin_.Connections() - before, 1) << "the second request did not reuse the pooled upstream";
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  client.Send(Get("/c", "Proxy-Connection: keep-alive\r\n"));
  EXPECT_NE(client.ReadUntil("origin:/c").find("origin:/c"), std::string::npos);
  EXPECT_EQ(origin_.Connections() - before, 2) << "the idle upstream was reused";
  SetUpstreamIdleTimeout(std::chrono::seconds(90));
}

}  // namespace
}  // namespace zelk::listener::http

namespace zelk::listener::http {
namespace {

// One upstream exchange scripted on a blocking socket: after the request head it sends
// `interim` (0 or more 1xx answers), then, when `final` is empty, reads the body of
// `bodyLength` bytes and answers 200 with it; else answers `final` without reading a body.
class ScriptedOrigin {
 public:
  ScriptedOrigin(std::string interim, std::string final, size_t bodyLength)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, interim = std::move(interim), final = std::move(final), bodyLength] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char ch;
      while (in.find("\r\n\r\n") == std::string::npos && ::recv(c, &ch, 1, 0) == 1) in.push_back(ch);
      if (!interim.empty()) (void)::send(c, interim.data(), interim.size(), MSG_NOSIGNAL);
      std::string out = final;
      if (out.empty()) {
        std::string body;
        std::array<char, 65536> chunk;
        for (ssize_t n; body.size() < bodyLength &&
                        (n = ::recv(c, chunk.data(), std::min(chunk.size(), bodyLength - body.size()), 0)) > 0;)
          body.append(chunk.data(), static_cast<size_t>(n));
        body_ = body;
        out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size() + 4) + "\r\n\r\ngot:" + body;
      }
      (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      // Until the proxy lets go: the answer is not cut off by a reset.
      while (::recv(c, &ch, 1, 0) == 1) body_after_ += ch;
      ::close(c);
    });
  }
  ~ScriptedOrigin() {
    Join();
    ::close(fd_);
  }
  // Waits for the exchange to end; then the bytes the origin received are readable.
  void Join() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  uint16_t Port() const { return port_; }
  // The body read before the answer, and what came after the answer.
  std::string body_, body_after_;

 private:
  int fd_;
  uint16_t port_ = 0;
  std::thread thread_;
};

struct RestoreExpectContinue {
  ~RestoreExpectContinue() { SetExpectContinueTimeout(std::chrono::seconds(1)); }
};

// "Expect: 100-continue": the client is told to send its body once the upstream's 100 comes
// or its expect-continue time is over; an upstream that answers at once gets no body and the
// client gets that answer instead of a 100.
TEST_F(HTTPListenerTest, ExpectContinueIsAnsweredForTheClient) {
  RestoreExpectContinue restore;
  struct Case {
    std::string what;
    std::chrono::milliseconds wait;
    std::string interim, final;
    bool continues;
  };
  const std::vector<Case> cases = {
      // The wait is long: the 100 the client gets can only be the upstream's.
      {"the upstream's 100", std::chrono::minutes(5), "HTTP/1.1 100 Continue\r\n\r\n", "", true},
      {"a silent upstream", std::chrono::milliseconds(200), "", "", true},
      {"an upstream that refuses", std::chrono::minutes(5), "",
       "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SetExpectContinueTimeout(c.wait);
    std::string reply, body;
    {
      ScriptedOrigin origin(c.interim, c.final, 7);
      const std::string authority = "127.0.0.1:" + std::to_string(origin.Port());
      RawClient client(Port());
      client.Send("POST http://" + authority + "/up HTTP/1.1\r\nHost: " + authority +
                  "\r\nContent-Length: 7\r\nExpect: 100-continue\r\n\r\n");
      std::string first = client.ReadUntil("\r\n\r\n");
      if (c.continues) {
        EXPECT_EQ(first, "HTTP/1.1 100 Continue\r\n\r\n") << c.what;
        client.Send("payload");
        reply = client.ReadUntil("got:payload");
      } else {
        EXPECT_TRUE(first.starts_with("HTTP/1.1 417 ")) << c.what << ": " << first;
        bool closed = false;
        reply = first + client.ReadToEnd(&closed);
        EXPECT_TRUE(closed) << c.what << ": the body left unread ends the connection";
      }
      ::shutdown(client.Fd(), SHUT_RDWR);
      origin.Join();
      body = origin.body_ + origin.body_after_;
    }
    EXPECT_EQ(body, c.continues ? "payload" : "") << c.what << ": what the upstream received";
    if (c.continues) {
      EXPECT_NE(reply.find("HTTP/1.1 200 OK"), std::string::npos) << c.what << ": " << reply;
      EXPECT_TRUE(reply.ends_with("got:payload")) << c.what << ": " << reply;
      EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << c.what << ": " << reply;
    } else {
      EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << c.what << ": " << reply;
    }
  }
}

// Interim answers of the upstream (103 Early Hints, 100 without an Expect) are not the
// response: the client gets the final one.
TEST_F(HTTPListenerTest, InterimAnswersArePassedOver) {
  ScriptedOrigin origin("HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n",
                        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal", 0);
  const std::string authority = "127.0.0.1:" + std::to_string(origin.Port());
  RawClient client(Port());
  client.Send("GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  std::string reply = client.ReadToEnd();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("final")) << reply;
}

// Only the heads are parsed: a request body beyond 1 MiB and an answer beyond 8 MiB (the
// HTTP parser's own limits) are relayed like any other.
TEST_F(HTTPListenerTest, LargeBodiesAreRelayed) {
  constexpr size_t kBody = 9u << 20;
  ScriptedOrigin origin("", "", kBody);
  const std::string authority = "127.0.0.1:" + std::to_string(origin.Port());
  std::string body(kBody, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  // The answer comes once the whole body is through, which on a loaded machine takes longer
  // than the usual wait for a byte.
  RawClient client(Port(), 60);
  std::thread send([&] {
    client.Send("POST http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n" +
                "Content-Length: " + std::to_string(kBody) + "\r\n\r\n" + body);
  });
  std::string reply = client.ReadToEnd();
  send.join();
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 200);
  const auto at = reply.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(reply.substr(at + 4), "got:" + body);
}

}  // namespace
}  // namespace zelk::listener::http

namespace zelk::listener::http {
namespace {

// A body the upstream cuts short reaches the client cut short: the connection ends without the
// rest of the length or the last chunk, even when the client asked to keep it alive.
TEST_F(HTTPListenerTest, AnUpstreamCutMidBodyReachesTheClientAsACut) {
  struct Case {
    const char* name;
    std::string answer;
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
  };
  for (const auto& c : cases) {
    zelk::testing::ScriptedServer origin({{.until = "\r\n\r\n", .write = c.answer}});
    const std::string authority = "127.0.0.1:" + std::to_string(origin.Port());
    RawClient client(Port(), 60);
    client.Send("GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority +
                "\r\nProxy-Connection: keep-alive\r\n\r\n");
    bool closed = false;
    const std::string reply = client.ReadToEnd(&closed);
    EXPECT_TRUE(closed) << c.name << ": the client still waits for the rest: " << reply;
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << c.name << ": " << reply;
    const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
    const std::string sent = c.answer.substr(c.answer.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, sent) << c.name << ": the client must get what came, and no end of its own";
  }
}

}  // namespace
}  // namespace zelk::listener::http
