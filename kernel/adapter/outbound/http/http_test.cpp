/*
 * Checks the HTTP outbound in three stages: building it from YAML, the text of its CONNECT
 * request, and whole dials against a scripted proxy on loopback. The request tests call
 * ConnectRequest directly and need no network. The dial tests go through HttpDialThrough, which
 * folds the outcome into one string, either the error text or "tunnel: " and the first bytes read,
 * so that a table can compare successes and failures in the same way.
 */
#include "kernel/adapter/outbound/http/http.h"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "kernel/adapter/outbound/http/test_support.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/scripted_server.h"

namespace zelk::outbound {
namespace {

using httptest::FromYaml;
using httptest::Target;
using Step = zelk::testing::ScriptedServer::Step;

// Rows may leave out trailing fields, which then are empty strings. A success row without
// dialerProxy therefore also checks that none is reported.
TEST(HttpConstruction, Table) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string err;  // prefix; "" for success
    std::string addr;
    std::string dialerProxy;
  } cases[] = {
      {"minimal", "{name: a, server: 127.0.0.1, port: 3128}", "", "127.0.0.1:3128"},
      {"IPv6 server, lenient port", "{name: a, server: '::1', port: '3128'}", "", "[::1]:3128"},
      {"dialer proxy", "{name: a, server: p.test, port: 1, dialer-proxy: other}", "", "p.test:1", "other"},
      {"missing server", "{name: a, port: 1}", "'' has unset fields: server"},
      {"tls with a bad pin", "{name: a, server: p.test, port: 1, tls: true, fingerprint: zz}",
       "fingerprint string decode error"},
      {"tls with a missing key pair",
       "{name: a, server: p.test, port: 1, tls: true, certificate: /nonexistent.pem, private-key: /nonexistent.key}",
       "parse certificate failed"},
  };
  for (const auto& c : cases) {
    auto h = FromYaml(c.yaml);
    // Failure rows end here, so their addr and dialerProxy are never looked at. Only the start of
    // the message is compared, since the rest can carry details of the cause.
    if (!c.err.empty()) {
      ASSERT_FALSE(h) << c.name;
      EXPECT_TRUE(h.error().Message().starts_with(c.err)) << c.name << ": " << h.error().Message();
      continue;
    }
    ASSERT_TRUE(h) << c.name << ": " << h.error().Message();
    EXPECT_EQ((*h)->Addr(), c.addr) << c.name;
    EXPECT_EQ((*h)->Type(), api::AdapterType::Http) << c.name;
    EXPECT_FALSE((*h)->SupportUDP()) << c.name;
    EXPECT_EQ((*h)->ProxyInfo().DialerProxy, c.dialerProxy) << c.name;
  }
  auto h = FromYaml("{name: a, server: 127.0.0.1, port: 1}");
  ASSERT_TRUE(h);
  // Http has no packet method of its own, so this call reaches the one inherited from Base and
  // must report that UDP isn't supported.
  auto pc = zelk::testing::RunTask(
      [&]() { return (*h)->ListenPacketContext(Context::Background(), Target("", "1.2.3.4", 53)); });
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error(), NotSupportedError());
}

// The request's lines after the request line, sorted (their order is not fixed).
std::pair<std::string, std::vector<std::string>> HttpRequestLines(const std::string& head) {
  // getline splits at "\n" only, so each line keeps its "\r" and the empty line that ends the head
  // becomes "\r". That one sorts first, ahead of the letters, and upper case sorts before lower
  // case, which puts "host: second" after "X-A: b".
  std::vector<std::string> lines;
  std::istringstream in(head);
  std::string line, first;
  std::getline(in, first);
  while (std::getline(in, line)) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return {first, lines};
}

TEST(HttpConnectRequest, Headers) {
  // Built from the constant, so the table follows if the User-Agent changes.
  const std::string ua = "User-Agent: " + std::string(kConnectUserAgent) + "\r";
  struct Case {
    const char* name;
    std::string rest;
    std::string target;
    std::vector<std::string> lines;  // sorted, then the empty line's "\r"
  } cases[] = {
      {"defaults", "", "example.com:443", {"\r", "Host: example.com:443\r", "Proxy-Connection: Keep-Alive\r", ua}},
      {"user with an empty password: no authorisation",
       ", username: u",
       "example.com:443",
       {"\r", "Host: example.com:443\r", "Proxy-Connection: Keep-Alive\r", ua}},
      {"configured authorisation kept without credentials",
       ", headers: {Proxy-Authorization: Bearer t}",
       "h:1",
       {"\r", "Host: h:1\r", "Proxy-Authorization: Bearer t\r", "Proxy-Connection: Keep-Alive\r", ua}},
      {"credentials replace a configured authorisation",
       ", username: user, password: pass, headers: {Proxy-Authorization: Bearer t}",
       "h:1",
       {"\r", "Host: h:1\r", "Proxy-Authorization: Basic dXNlcjpwYXNz\r", "Proxy-Connection: Keep-Alive\r", ua}},
      {"an equal name replaces, another case adds",
       ", headers: {Host: front.test, host: second, X-A: b}",
       "[2001:db8::1]:80",
       {"\r", "Host: front.test\r", "Proxy-Connection: Keep-Alive\r", ua, "X-A: b\r", "host: second\r"}},
  };
  for (const auto& c : cases) {
    // rest is pasted in before the closing brace, which is why each non-empty value starts with a
    // comma.
    auto h = FromYaml("{name: a, server: p.test, port: 1" + c.rest + "}");
    ASSERT_TRUE(h) << c.name;
    auto req = (*h)->ConnectRequest(c.target);
    ASSERT_TRUE(req) << c.name;
    // Sorting loses the position of the empty line, so its place at the very end is checked on the
    // raw request.
    EXPECT_TRUE(req->ends_with("\r\n\r\n")) << c.name;
    auto [first, lines] = HttpRequestLines(*req);
    EXPECT_EQ(first, "CONNECT " + c.target + " HTTP/1.1\r") << c.name;
    EXPECT_EQ(lines, c.lines) << c.name;
  }
  // The doubled backslashes reach YAML as escapes inside a double-quoted string, so the decoded
  // header value holds a real CR and LF. Construction accepts it; the refusal comes when the
  // request is built.
  auto h = FromYaml("{name: a, server: p.test, port: 1, headers: {X-B: \"v\\r\\nInjected: 1\"}}");
  ASSERT_TRUE(h);
  EXPECT_FALSE((*h)->ConnectRequest("h:1")) << "a line break in a header value";
  auto plain = FromYaml("{name: a, server: p.test, port: 1}");
  // Without the refusal, this target would end the request line early and add a
  // Proxy-Authorization line of its own.
  EXPECT_FALSE((*plain)->ConnectRequest("h\r\nProxy-Authorization: x:1")) << "a line break in the target";
}

// Dials through a proxy playing the script; the error text, or what the tunnel delivered first.
std::string HttpDialThrough(std::vector<Step> steps, api::MetadataPtr target = Target("example.com", "", 443),
                            std::chrono::milliseconds limit = std::chrono::seconds(5),
                            std::string* received = nullptr) {
  zelk::testing::ScriptedServer server(std::move(steps));
  auto h = FromYaml("{name: a, server: 127.0.0.1, port: " + std::to_string(server.Port()) + "}");
  if (!h) return "construction: " + h.error().Message();
  std::string out = zelk::testing::RunTask([&]() -> netio::Task<std::string> {
    // The limit covers the dial, so a proxy that never answers ends in an error and doesn't hang
    // the test.
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    auto c = co_await (*h)->DialContext(ctx, target);
    if (!c) co_return c.error().Message();
    // A single read of up to 32 bytes is enough, as the payloads in these scripts are only a few
    // bytes long.
    std::array<std::byte, 32> buf;
    auto n = co_await (*c)->Read(buf);
    (void)(*c)->Close();
    co_return n ? "tunnel: " + std::string(reinterpret_cast<const char*>(buf.data()), *n)
                : "tunnel read: " + n.error().Message();
  });
  // Collected after the dial has finished, when the request has already been sent.
  if (received) *received = server.Received();
  return out;
}

TEST(HttpDial, ProxyAnswers) {
  // The end of a request head, named in each step ahead of the reply it goes with.
  const std::string head = "\r\n\r\n";
  struct Case {
    const char* name;
    std::string reply;
    std::string want;
  } cases[] = {
      {"established; bytes behind the head belong to the tunnel", "HTTP/1.1 200 Connection established\r\n\r\nhello",
       "tunnel: hello"},
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", "HTTP need auth"},
      {"405", "HTTP/1.1 405 Method Not Allowed\r\n\r\n", "CONNECT method not allowed by proxy"},
      {"204 is no tunnel", "HTTP/1.1 204 No Content\r\n\r\n", "can not connect remote err code: 204"},
      {"403", "HTTP/1.0 403 Forbidden\r\n\r\n", "can not connect remote err code: 403"},
      {"502 as sent", "HTTP/1.1 502 Upstream Gone\r\n\r\n", "502 Upstream Gone"},
      {"closed before answering", "", "EOF"},
  };
  for (const auto& c : cases) {
    // Each row gets a proxy of its own, so no state carries over from one answer to the next.
    EXPECT_EQ(HttpDialThrough({{0, head, c.reply}}), c.want) << c.name;
  }
  // The reply is a greeting of another protocol, which has to fail as a malformed message and not
  // be taken for a status.
  auto garbage = HttpDialThrough({{0, head, "SSH-2.0-OpenSSH_9.2\r\n\r\n"}});
  EXPECT_TRUE(garbage.starts_with("http: malformed message")) << garbage;

  std::string received;
  // The IPv6 destination is given as an address with no host name; the request must put it in
  // brackets so that the port stays distinct.
  EXPECT_EQ(HttpDialThrough({{0, head, "HTTP/1.1 200 OK\r\n\r\nv6"}}, Target("", "2001:db8::1", 80),
                            std::chrono::seconds(5), &received),
            "tunnel: v6");
  EXPECT_TRUE(received.starts_with("CONNECT [2001:db8::1]:80 HTTP/1.1\r\n")) << received;
  // The search text includes the line breaks on both sides, so it matches a whole header line and
  // not part of another one.
  EXPECT_NE(received.find("\r\nHost: [2001:db8::1]:80\r\n"), std::string::npos) << received;
}

TEST(HttpDial, DeadProxyAndEndingContext) {
  // No server is started on this port, so the dial fails while connecting, before a CONNECT
  // request can be sent.
  const int dead = zelk::testing::FreeLoopbackPort();
  auto h = FromYaml("{name: a, server: 127.0.0.1, port: " + std::to_string(dead) + "}");
  ASSERT_TRUE(h);
  auto err = zelk::testing::RunTask([&]() -> netio::Task<std::string> {
    auto c = co_await (*h)->DialContext(Context::Background(), Target("example.com", "", 443));
    // A dial that unexpectedly succeeds gives an empty string, which fails the prefix check below.
    co_return c ? "" : c.error().Message();
  });
  EXPECT_TRUE(err.starts_with("127.0.0.1:" + std::to_string(dead) + " connect error: ")) << err;

  // A steady clock isn't moved by changes to the system time, so the measured span can be relied
  // on.
  const auto start = std::chrono::steady_clock::now();
  // With one step and an empty reply, the table above ends in EOF. Here a second step follows, and
  // the dial has to end by its 300 ms deadline, reported with the context's own error text.
  EXPECT_EQ(HttpDialThrough({{0, "\r\n\r\n", ""}, {1, "", ""}}, Target("example.com", "", 443),
                            std::chrono::milliseconds(300)),
            "context deadline exceeded");
  // The bound is far above 300 ms to allow for slow machines, yet still shows that the deadline
  // cut the wait short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

}  // namespace
}  // namespace zelk::outbound
