/*
 * Checks the SOCKS5 outbound from its YAML entry to an open tunnel. The construction table just
 * builds adapters, while the dial tests mostly play the server with ScriptedServer, whose steps
 * pair the length of a client message with the bytes to answer. Socks5DialThrough runs one such
 * exchange and folds its outcome into a string, so table rows can compare successes and failures
 * alike. Where the wire form matters, the bytes the server received are compared too.
 */
#include "kernel/adapter/outbound/socks5/socks5.h"

#include <gtest/gtest.h>

#include "kernel/adapter/outbound/socks5/test_support.h"
#include "kernel/common/netio/conn.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/scripted_server.h"

namespace zelk::outbound::socks5test {
namespace {

using Step = zelk::testing::ScriptedServer::Step;

TEST(Socks5Construction, Table) {
  // A pin is the hex of 32 bytes: 64 times 'a' passes, zz is not hex, and abcd decodes to just 2
  // bytes. Without tls the same zz is accepted, as the pin is then not looked at. A port may also
  // be given as a quoted string.
  struct Case {
    const char* name;
    std::string yaml;
    std::string err;  // prefix; "" for success
    std::string addr;
    bool udp = false;
    std::string dialerProxy;
  } cases[] = {
      {"minimal", "{name: a, server: 127.0.0.1, port: 1080}", "", "127.0.0.1:1080"},
      {"IPv6 server in brackets, lenient port", "{name: a, server: '::1', port: '1080', udp: true}", "", "[::1]:1080",
       true},
      {"dialer proxy", "{name: a, server: h.test, port: 1, dialer-proxy: other}", "", "h.test:1", false, "other"},
      {"tls with a usable pin",
       "{name: a, server: h.test, port: 1, tls: true, fingerprint: '" + std::string(64, 'a') + "'}", "", "h.test:1"},
      {"missing port", "{name: a, server: h.test}", "'' has unset fields: port"},
      {"tls with a bad pin", "{name: a, server: h.test, port: 1, tls: true, fingerprint: zz}",
       "fingerprint string decode error"},
      {"tls with a short pin", "{name: a, server: h.test, port: 1, tls: true, fingerprint: abcd}",
       "fingerprint string length error,need sha256 fingerprint"},
      {"tls with a missing key pair",
       "{name: a, server: h.test, port: 1, tls: true, certificate: /nonexistent.pem, "
       "private-key: /nonexistent.key}",
       "parse certificate failed"},
      {"a pin without tls is not read", "{name: a, server: h.test, port: 1, fingerprint: zz}", "", "h.test:1"},
  };
  for (const auto& c : cases) {
    auto s = FromYaml(c.yaml);
    if (!c.err.empty()) {
      ASSERT_FALSE(s) << c.name;
      // Just the beginning is compared, so text that follows it, such as the reason a certificate
      // could not be loaded, may vary.
      EXPECT_TRUE(s.error().Message().starts_with(c.err)) << c.name << ": " << s.error().Message();
      continue;
    }
    ASSERT_TRUE(s) << c.name << ": " << s.error().Message();
    EXPECT_EQ((*s)->Addr(), c.addr) << c.name;
    EXPECT_EQ((*s)->Type(), api::AdapterType::Socks5) << c.name;
    EXPECT_EQ((*s)->SupportUDP(), c.udp) << c.name;
    EXPECT_FALSE((*s)->SupportUOT()) << c.name;
    EXPECT_FALSE((*s)->ProxyInfo().XUDP) << c.name;
    EXPECT_EQ((*s)->ProxyInfo().DialerProxy, c.dialerProxy) << c.name;
  }
}

// One method is offered at a time, 0 without a username and 2 with one, so the server gets no
// choice between them.
const std::string kGreetNoAuth = Bytes({5, 1, 0});
const std::string kGreetUserPass = Bytes({5, 1, 2});
// CONNECT example.com:80 by name (address type 3).
const std::string kConnectByName = Bytes({5, 1, 0, 3, 11}) + "example.com" + Bytes({0, 80});
const std::string kReplyOK = Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

// Dials example.com:80 through a server playing the script; the error text, or what the
// tunnel delivered first.
std::string Socks5DialThrough(const std::string& yamlRest, std::vector<Step> steps, std::string* received = nullptr,
                              std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  zelk::testing::ScriptedServer server(std::move(steps));
  auto s = FromYaml("{name: a, server: 127.0.0.1, port: " + std::to_string(server.Port()) + yamlRest + "}");
  if (!s) return "construction: " + s.error().Message();
  std::string out = zelk::testing::RunTask([&]() -> netio::Task<std::string> {
    // Bounds the dial and its handshake, so a silent server ends the run instead of stalling it.
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    auto c = co_await (*s)->DialContext(ctx, Target("example.com", "", 80));
    if (!c) co_return c.error().Message();
    std::array<std::byte, 16> buf;
    auto n = co_await (*c)->Read(buf);
    (void)(*c)->Close();
    co_return n ? "tunnel: " + socks5test::Text(std::span(buf).first(*n)) : "tunnel read: " + n.error().Message();
  });
  // Read after the task is over, when the client has finished sending.
  if (received) *received = server.Received();
  return out;
}

TEST(Socks5Dial, AgainstScriptedServers) {
  // The login is the four bytes 1, 1, 'u', 0 with an empty password and five bytes with 'p'. A
  // server picking method 2 when only 0 was offered yields "auth failed", while 0xFF, no
  // acceptable method, yields "SOCKS need auth". In the last row status 4 fails the dial, and
  // "late" is not handed out as tunnel data.
  struct Case {
    const char* name;
    std::string yamlRest;
    std::vector<Step> steps;
    std::string want;
    std::string sent;  // "" to skip the check
  } cases[] = {
      {"no auth; the host name goes in the request",
       "",
       {{3, "", Bytes({5, 0})}, {kConnectByName.size(), "", kReplyOK + "hello"}},
       "tunnel: hello",
       kGreetNoAuth + kConnectByName},
      {"user with an empty password still authenticates",
       ", username: u",
       {{3, "", Bytes({5, 2})}, {4, "", Bytes({1, 0})}, {kConnectByName.size(), "", kReplyOK + "hi"}},
       "tunnel: hi",
       kGreetUserPass + Bytes({1, 1, 'u', 0}) + kConnectByName},
      {"wrong password",
       ", username: u, password: p",
       {{3, "", Bytes({5, 2})}, {5, "", Bytes({1, 1})}},
       "rejected username/password",
       kGreetUserPass + Bytes({1, 1, 'u', 1, 'p'})},
      {"server wants credentials we do not have", "", {{3, "", Bytes({5, 2})}}, "auth failed", ""},
      {"no acceptable method", "", {{3, "", Bytes({5, 0xFF})}}, "SOCKS need auth", ""},
      {"garbage reply", "", {{3, "", "HTTP/1.1 400 Bad Request\r\n\r\n"}}, "SOCKS version error", ""},
      {"server closes mid-handshake", "", {{3, "", ""}}, "EOF", kGreetNoAuth},
      {"server closes after the greeting reply",
       "",
       {{3, "", Bytes({5, 0})}, {kConnectByName.size(), "", ""}},
       "EOF",
       ""},
      {"server refuses the target (host unreachable)",
       "",
       {{3, "", Bytes({5, 0})}, {kConnectByName.size(), "", Bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0}) + "late"}},
       "SOCKS error: 4",
       ""},
  };
  for (const auto& c : cases) {
    std::string received;
    EXPECT_EQ(Socks5DialThrough(c.yamlRest, c.steps, &received), c.want) << c.name;
    if (!c.sent.empty()) EXPECT_EQ(received, c.sent) << c.name;
  }
}

TEST(Socks5Dial, DeadServerAndEndingContext) {
  // With nothing listening on this port the connect itself fails, and the message names the
  // server; the system's own text after the prefix is not compared.
  const int dead = zelk::testing::FreeLoopbackPort();
  auto s = FromYaml("{name: a, server: 127.0.0.1, port: " + std::to_string(dead) + "}");
  ASSERT_TRUE(s);
  auto err = zelk::testing::RunTask([&]() -> netio::Task<std::string> {
    auto c = co_await (*s)->DialContext(Context::Background(), Target("example.com", "", 80));
    co_return c ? "" : c.error().Message();
  });
  EXPECT_TRUE(err.starts_with("127.0.0.1:" + std::to_string(dead) + " connect error: ")) << err;

  // A server that never answers: the context's end breaks the handshake.
  const auto start = std::chrono::steady_clock::now();
  // The second step waits for a byte the client has no reason to send, which keeps the connection
  // open and silent; a script with the first step alone gives "EOF", as in the table above.
  EXPECT_EQ(Socks5DialThrough("", {{3, "", ""}, {1, "", ""}}, nullptr, std::chrono::milliseconds(300)),
            "context deadline exceeded");
  // Far above the 300 ms limit to allow for a slow machine, yet short enough to catch a handshake
  // that ignores its context.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(Socks5Dial, DestinationByIP) {
  // A request by IPv6 address is 22 bytes: 4 up to the address type, 16 of address and 2 of port.
  zelk::testing::ScriptedServer server({{3, "", Bytes({5, 0})}, {4 + 16 + 2, "", kReplyOK + "v6"}});
  auto s = FromYaml("{name: a, server: 127.0.0.1, port: " + std::to_string(server.Port()) + "}");
  ASSERT_TRUE(s);
  auto got = zelk::testing::RunTask([&]() -> netio::Task<bool> {
    auto c = co_await (*s)->DialContext(Context::Background(), Target("", "2001:db8::1", 443));
    co_return c.has_value();
  });
  EXPECT_TRUE(got);
  // Address type 4, the 16 bytes of 2001:db8::1, then port 443 as 1, 0xBB (256 + 187).
  EXPECT_EQ(server.Received(),
            kGreetNoAuth + Bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xBB}));
}

}  // namespace
}  // namespace zelk::outbound::socks5test
