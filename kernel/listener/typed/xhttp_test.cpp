// XHTTP on the typed VLESS inbound, with our VLESS outbound over XHTTP as the client (no Debian
// client speaks XHTTP): every mode, over HTTP/2 and HTTP/1.1, in clear and under the entry's
// certificate, carries the origin's answer; a client on another path or host gets nothing
// through; half-open connections do not stop it serving; settings the inbound cannot serve
// fail to listen.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kernel/adapter/outbound/vless/vless.h"
#include "kernel/component/ca/keypair.h"
#include "kernel/listener/typed/outbound_fetch.h"

namespace zelk::listener::typed {
namespace {

constexpr const char* kXHTTPUser = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class XHTTPInboundTest : public TypedInboundTest {
 protected:
  // A vless entry on a free port with `extra` lines (and a certificate when `tls`).
  std::string Entry(int port, const std::string& extra, bool tls) {
    std::string doc = fmt::format(
        "  - name: x\n    type: vless\n    listen: 127.0.0.1\n    port: {}\n    users: [{{username: u, uuid: {}}}]\n{}",
        port, kXHTTPUser, extra);
    if (tls) {
      auto pair = ca::NewRandomTLSKeyPair("p256");
      EXPECT_TRUE(pair);
      doc += fmt::format("    certificate: |\n{}    private-key: |\n{}", Indented(pair->CertPEM, 6),
                         Indented(pair->KeyPEM, 6));
    } else {
      doc += "    allow-insecure: true\n";
    }
    return doc;
  }
  std::string Fetch(int port, const std::string& client, const std::string& path,
                    std::chrono::seconds answerWithin = std::chrono::seconds(5)) {
    const std::string entry =
        fmt::format("{{name: o, type: vless, server: 127.0.0.1, port: {}, uuid: {}, network: xhttp, {}}}", port,
                    kXHTTPUser, client);
    return FetchThroughOutbound<outbound::vless::VlessOption>(rig_, entry, &outbound::vless::NewVless, origin_.Port(),
                                                              path, answerWithin);
  }
};

TEST_F(XHTTPInboundTest, OurOutboundInEveryMode) {
  struct Case {
    const char* name;
    const char* server;  // the xhttp-config line
    const char* client;  // the outbound's transport options
    bool tls;
  } cases[] = {
      {"stream-one h2c", "{path: /x, mode: stream-one}", "xhttp-opts: {path: /x, mode: stream-one}", false},
      {"auto h2c client stream-up", "{path: /x}", "xhttp-opts: {path: /x, mode: stream-up}", false},
      {"packet-up http/1.1", "{path: /x, mode: packet-up}", "alpn: [http/1.1], xhttp-opts: {path: /x, mode: packet-up}",
       false},
      {"stream-up h2 tls", "{path: /x, mode: stream-up}",
       "tls: true, skip-cert-verify: true, servername: inbound.test, xhttp-opts: {path: /x, mode: stream-up}", true},
      {"packet-up http/1.1 tls, host and padding", "{path: /x, host: inbound.test, x-padding-bytes: 10-20}",
       "tls: true, skip-cert-verify: true, servername: inbound.test, alpn: [http/1.1], "
       "xhttp-opts: {path: /x, host: inbound.test, mode: packet-up, x-padding-bytes: 10-20}",
       true},
      {"stream-one, padding in a query, session in a header",
       "{path: /x, x-padding-obfs-mode: true, x-padding-placement: query, x-padding-key: pad, session-placement: "
       "header,"
       " session-key: X-S}",
       "xhttp-opts: {path: /x, mode: stream-one, x-padding-obfs-mode: true, x-padding-placement: query, "
       "x-padding-key: pad, session-placement: header, session-key: X-S}",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = zelk::testing::FreeLoopbackPort();
    Apply("listeners:\n" + Entry(port, fmt::format("    xhttp-config: {}\n", c.server), c.tls));
    ASSERT_FALSE(AddressOf("x").empty());
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Fetch(port, c.client, "/xhttp"), "origin:/xhttp");
  }
}

TEST_F(XHTTPInboundTest, AnotherPathOrHostGetsNothingThrough) {
  const int port = zelk::testing::FreeLoopbackPort();
  Apply("listeners:\n" + Entry(port, "    xhttp-config: {path: /x, host: inbound.test, mode: stream-one}\n", false));
  ASSERT_FALSE(AddressOf("x").empty());
  EXPECT_NE(Fetch(port, "xhttp-opts: {path: /elsewhere, host: inbound.test, mode: stream-one}", "/p"), "origin:/p");
  EXPECT_NE(Fetch(port, "xhttp-opts: {path: /x, host: other.test, mode: stream-one}", "/h"), "origin:/h");
  // The listener keeps serving the right client.
  EXPECT_EQ(Fetch(port, "xhttp-opts: {path: /x, host: inbound.test, mode: stream-one}", "/ok"), "origin:/ok");
}

// Half-open connections (part of a request head, then silence) do not stop the listener
// serving a real client.
TEST_F(XHTTPInboundTest, HalfOpenConnectionsDoNotStopServing) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
  const size_t count = std::min<size_t>(5000, (lim.rlim_cur - 512) / 2);
  const int port = zelk::testing::FreeLoopbackPort();
  Apply("listeners:\n" + Entry(port, "    xhttp-config: {path: /x, mode: stream-one}\n", false));
  ASSERT_FALSE(AddressOf("x").empty());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> fds;
  for (size_t i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << i;
    (void)::send(fd, "POST /x HTTP/1.1\r\nHost:", 24, MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  // The listener takes the real client after the thousands queued before it: on a loaded
  // 2-core machine that takes the sanitized build more than the usual 5 s.
  EXPECT_EQ(Fetch(port, "xhttp-opts: {path: /x, mode: stream-one}", "/busy", std::chrono::seconds(60)), "origin:/busy")
      << count << " half-open";
  for (int fd : fds) ::close(fd);
}

TEST_F(XHTTPInboundTest, RefusedSettings) {
  struct Case {
    std::string extra, error;
  } cases[] = {
      {"    xhttp-config: {path: /x, mode: stream-down}\n", "unsupported xhttp mode"},
      {"    xhttp-config: {path: /x}\n    ws-path: /ws\n",
       "xhttp-config with ws-path or grpc-service-name is unavailable in this kernel's vless inbound"},
      {"    xhttp-config: {mode: auto}\n    grpc-service-name: g\n",
       "xhttp-config with ws-path or grpc-service-name is unavailable in this kernel's vless inbound"},
      {"    xhttp-config: {path: /x, x-padding-bytes: ten}\n", "invalid x-padding-bytes: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string error = ListenError(Entry(zelk::testing::FreeLoopbackPort(), c.extra, false), "x");
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_TRUE(listener::InboundListeners().empty());
  }
}

}  // namespace
}  // namespace zelk::listener::typed
