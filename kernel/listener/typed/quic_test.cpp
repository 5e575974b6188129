// The typed "tuic" and "hysteria2" kinds: the defaults an entry is stored with, the relay size
// the TUIC server takes, the refusals of Listen, and the UDP sockets Address reports.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kernel/common/convert/url.h"
#include "kernel/common/structure/value.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/listener/sing_hysteria2/reverse_proxy.h"
#include "kernel/listener/tuic/tuic.h"
#include "kernel/listener/typed/parse.h"
#include "kernel/listener/typed/quic.h"
#include "kernel/listener/typed/test_support.h"
#include "kernel/transport/hysteria2/client.h"
#include "kernel/transport/hysteria2/test_server.h"
#include "kernel/transport/quic/http3/client.h"

namespace zelk::listener::typed {
namespace {

// The entry names just its type, name and the two empty certificate keys, so each value checked
// below comes from the initialisers of TuicOption.
TEST(QuicKindsTest, TuicEntryDefaults) {
  auto l = ParseListener(structure::ParseYaml("{name: t, type: tuic, certificate: '', private-key: ''}")->AsMap());
  ASSERT_TRUE(l) << l.error().Message();
  // A cast to a reference throws std::bad_cast when the type key produced another kind of option,
  // so a wrong mapping fails here and not in the value checks.
  const auto& o = dynamic_cast<const OptionConfig<TuicOption>&>(*(*l)->Config()).option();
  EXPECT_EQ(o.ALPN, std::vector<std::string>{"h3"});
  EXPECT_EQ(o.MaxIdleTime, 15000);
  EXPECT_EQ(o.AuthenticationTimeout, 1000);
  EXPECT_EQ(o.MaxUdpRelayPacketSize, 1500);
  EXPECT_EQ(o.CongestionController, "bbr");
}

// The header and the payload share one datagram frame of at most 1400 bytes. The payload is cut to
// what the header leaves, and the frame shrinks when the payload is small: 1000 bytes with a
// version 5 header need a frame of 1000 + 29 = 1029. A relay size of 0 stands for the largest that
// fits.
TEST(QuicKindsTest, TuicRelaySizeFitsTheDatagramFrame) {
  struct Case {
    std::vector<std::string> token;
    // relay is what the entry asks for; frame and size are what the completed record must hold.
    int64_t relay, frame, size;
  } cases[] = {
      {{}, 0, 1400, 1400 - 29},     // version 5 header with an IPv6 target
      {{"t"}, 0, 1400, 1400 - 27},  // version 4
      {{}, 1000, 1029, 1000},       // small enough: kept
      {{}, 1371, 1400, 1371},       // exactly at the cap
  };
  for (const auto& c : cases) {
    config::TuicServer s;
    s.Token = c.token;
    s.MaxUdpRelayPacketSize = c.relay;
    auto done = tuic::Completed(s);
    EXPECT_EQ(done.MaxDatagramFrameSize, c.frame) << c.relay;
    EXPECT_EQ(done.MaxUdpRelayPacketSize, c.size) << c.relay;
    // The cases leave these three unset, so completion has to supply them whatever the token and
    // relay size are.
    EXPECT_EQ(done.MaxIdleTime, 15000);
    EXPECT_EQ(done.AuthenticationTimeout, 1000);
    EXPECT_EQ(done.CWND, 32);
  }
}

// The entries are well formed and fail when their listener starts. That failure surfaces as a log
// line, so the test captures the log around Apply instead of checking a return value.
TEST_F(TypedInboundTest, QuicKindsRefuseWhatTheyCannotServe) {
  // Left without its closing brace so that each case can append its own keys and then close the
  // mapping.
  const std::string hy =
      "listeners:\n  - {name: x, type: hysteria2, listen: 127.0.0.1, certificate: '', private-key: ''";
  // The first two cases also show that the obfs name is matched by case: "salamander" is
  // recognised and gets as far as the missing password, "Salamander" is an unknown type.
  struct Case {
    std::string entry, error;
  } cases[] = {
      {hy + ", obfs: salamander}", "missing obfs password"},
      {hy + ", obfs: Salamander, obfs-password: p}", "unknown obfs type: Salamander"},
      {hy + ", masquerade: 'ftp://example.test/'}", "unknown masquerade URL scheme: ftp"},
      {hy + ", masquerade: 'http://[::1'}", "parse masquerade URL"},
      {hy + ", realm-opts: {enable: true, server-url: 'https://r.test', fingerprint: abcd}}",
       "fingerprint string length error,need sha256 fingerprint"},
      {hy + ", client-auth-type: require-any}", "client-auth is unavailable in this kernel's QUIC server"},
      {"listeners:\n  - {name: x, type: tuic, listen: 127.0.0.1, certificate: nope, private-key: nope}",
       "parse certificate failed"},
  };
  for (const auto& c : cases) {
    auto lines = LogLinesOf([&] { Apply(c.entry); });
    // Other lines may be logged during Apply, hence the search. A prefix is enough because some
    // errors, such as the certificate one, may go on with the parser's own detail.
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) {
      return l.starts_with("Listener x listen err: " + c.error);
    })) << c.error;
    // A listener that failed must not stay registered; this also gives the next case, which uses
    // the same name x, an empty start.
    EXPECT_TRUE(listener::InboundListeners().empty());
  }
}

TEST_F(TypedInboundTest, QuicKindsReportTheirUdpSockets) {
  // Both servers finish starting on the rig's threads: the test waits for that, so that no start
  // is still running when the program exits after this test.
  auto started = log::Subscribe();
  // Port 0 lets the system pick a free port, so the test cannot collide with a port in use.
  Apply(
      "listeners:\n"
      "  - {name: h, type: hysteria2, listen: 127.0.0.1, port: 0, certificate: '', private-key: ''}\n"
      "  - {name: t, type: tuic, listen: 127.0.0.1, port: 0, token: [x], certificate: '', private-key: ''}\n");
  // Counts the two start lines in whichever order they come and skips other log events. The 20
  // seconds bound the wait for one event, not the whole loop, and an empty result ends the wait.
  for (int up = 0; up < 2;) {
    auto e = started.ReceiveFor(std::chrono::seconds(20));
    if (!e) break;
    if (e->Payload.find(" proxy listening at: ") != std::string::npos) ++up;
  }
  // Done before the assertions, since a failing ASSERT_TRUE returns from the test at once and
  // would leave the subscription open.
  log::UnSubscribe(started);
  for (const char* name : {"h", "t"}) {
    const std::string addr = AddressOf(name);
    ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << name << " " << addr;
    // The address has to carry the port the socket was bound to; the configured value would still
    // read 0.
    EXPECT_NE(addr, "127.0.0.1:0") << name;
  }
}

}  // namespace
}  // namespace zelk::listener::typed

namespace zelk::listener::typed {
namespace {

// Our Hysteria 2 client in a task of its own against the typed inbound on the shared rig, whose
// tunnel sends everything DIRECT: an HTTP request to the origin and UDP datagrams to an echo,
// several streams at once, so the inbound's hand-offs run on many strands.
TEST_F(TypedInboundTest, Hysteria2InboundCarriesOurClientsStreamsAndDatagrams) {
  UDPEcho echo(rig_.Executor());
  Apply(
      "listeners:\n  - {name: h, type: hysteria2, listen: 127.0.0.1, port: 0, users: {alice: 'pw'}, "
      "certificate: '', private-key: ''}\n");
  const std::string addr = AddressOf("h");
  ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  hysteria2::ClientConfig cc;
  cc.server = addr;
  // The password alone is the credential: the user name alice from the entry is not sent.
  cc.auth = "pw";
  cc.packet_dialer = std::make_shared<hysteria2::testing::DirectPacketDialer>();
  auto tls = std::make_shared<ca::TLSConfig>();
  tls->ServerName = "example.test";
  // The client is given no root that could vouch for the inbound's certificate, so verification
  // has to be off for the handshake to succeed.
  tls->InsecureSkipVerify = true;
  tls->NextProtos = {"h3"};
  std::shared_ptr<const ca::TLSConfig> shared = tls;
  cc.dial_quic = [shared](Context ctx, std::string address, std::shared_ptr<api::Dialer> pd) {
    quic::Config q;
    // Hysteria 2 carries UDP in QUIC datagrams, and a peer may send those only after this side has
    // announced a frame size. 65535 accepts whatever fits in a packet.
    q.max_datagram_frame_size = 65535;
    return zelk::tuic::common::DialQuic(std::move(ctx), std::move(address), {}, std::move(pd), shared, q);
  };
  const uint16_t origin = origin_.Port(), udp = echo.Port();
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    // The CO_ASSERT form is needed in a coroutine, where the plain return inside gtest's ASSERT
    // macros does not compile.
    auto client = hysteria2::Client::New(cc);
    CO_ASSERT_TRUE(client.has_value());
    std::vector<netio::ConnPtr> streams;
    // Opens four streams and writes a request on each before reading from one of them, so that all
    // four are in flight together on one client.
    for (int i = 0; i < 4; ++i) {
      auto c = co_await (*client)->DialTCP(Context::Background(), "127.0.0.1:" + std::to_string(origin));
      // Reports the error's text first, as the check below would only say that a value is missing.
      if (!c) ADD_FAILURE() << c.error().Message();
      CO_ASSERT_TRUE(c.has_value());
      const std::string req = "GET /s" + std::to_string(i) + " HTTP/1.1\r\nHost: o\r\n\r\n";
      CO_ASSERT_TRUE((co_await (*c)->Write(std::as_bytes(std::span(req)))).has_value());
      streams.push_back(*c);
    }
    for (size_t i = 0; i < streams.size(); ++i) {
      std::string got;
      std::vector<std::byte> buf(4096);
      const std::string want = "origin:/s" + std::to_string(i);
      // A response can arrive in pieces, so reads are gathered until the marker shows up. The
      // marker holds the stream's own number: "origin:/s2" has to come back on stream 2, which
      // catches answers delivered to the wrong stream. A failed read leaves the loop and the check
      // after it reports what did arrive.
      while (got.find(want) == std::string::npos) {
        auto n = co_await streams[i]->Read(buf);
        if (!n) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      EXPECT_NE(got.find(want), std::string::npos) << got;
      (void)streams[i]->Close();
    }
    auto pc = co_await (*client)->ListenUDP(Context::Background());
    CO_ASSERT_TRUE(pc.has_value());
    auto to = netio::Addr::FromIP("udp", boost::asio::ip::make_address("127.0.0.1"), udp);
    const std::string datagram(1500, 'u');  // more than one datagram of the inbound's MTU
    bool echoed = false;
    std::vector<std::byte> buf(4096);
    // Sends and reads one reply per round, five at most, and stops at the first reply of the full
    // 1500 bytes. A reply of another length does not count, so a datagram that was split but not
    // put together again fails the test.
    for (int attempt = 0; attempt < 5 && !echoed; ++attempt) {
      CO_ASSERT_TRUE((co_await (*pc)->WriteTo(std::as_bytes(std::span(datagram)), to)).has_value());
      auto r = co_await (*pc)->ReadFrom(buf);
      CO_ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->from, to);
      echoed = r->n == datagram.size();
    }
    EXPECT_TRUE(echoed);
    (void)(*pc)->Close();
    (void)(*client)->Close("done");
  });
}

}  // namespace
}  // namespace zelk::listener::typed

namespace zelk::listener::typed {
namespace {

// What someone without the password gets from the hysteria2 inbound at addr, as a browser
// speaking HTTP/3 would: each request's status and body, in order.
struct PageAnswer {
  // Stays 0 when the request could not be opened or no response was read, which no HTTP status can
  // be confused with.
  int status = 0;
  std::string body;
};
// Sends the requests one after another over a single connection, without ever presenting a
// password. If dialling or the HTTP/3 setup fails, the result is empty, so callers check its size
// before they index it.
std::vector<PageAnswer> AskPages(const std::string& addr,
                                 const std::vector<std::pair<std::string, std::string>>& requests) {
  auto tls = std::make_shared<ca::TLSConfig>();
  tls->ServerName = "example.test";
  tls->InsecureSkipVerify = true;
  tls->NextProtos = {"h3"};
  std::vector<PageAnswer> out;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto dialed = co_await zelk::tuic::common::DialQuic(Context::Background(), addr, {},
                                                        std::make_shared<hysteria2::testing::DirectPacketDialer>(), tls,
                                                        quic::Config{});
    CO_ASSERT_TRUE(dialed.has_value());
    auto h3 = co_await quic::http3::Client::New(dialed->conn);
    CO_ASSERT_TRUE(h3.has_value());
    for (const auto& [method, path] : requests) {
      PageAnswer a;
      auto rs = co_await (*h3)->OpenRequest({.method = method, .authority = "example.test", .path = path});
      if (rs) {
        (void)(*rs)->CloseWrite();
        // The write side is closed first because no request has a body; the server then sees the
        // request as complete.
        if (auto resp = co_await (*rs)->ReadResponse()) a.status = resp->status;
        std::vector<std::byte> buf(4096);
        // The end of the body shows up as a result without a value, just as an error does, so
        // either one ends the loop and the bytes read so far are kept.
        for (;;) {
          auto n = co_await (*rs)->Read(buf);
          if (!n) break;
          a.body.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
      }
      // Runs for a failed request too, with a blank answer, so that answer i still belongs to
      // request i.
      out.push_back(std::move(a));
    }
    (void)dialed->conn->CloseWithError(0, "");
  });
  return out;
}

// Someone without the password asking the hysteria2 inbound for pages gets the files below the
// masquerade's directory, as from a plain web site, and nothing outside it.
TEST_F(TypedInboundTest, Hysteria2FileMasqueradeServesItsDirectoryOnly) {
  // The process id keeps the directories of test programs running at the same time apart.
  const auto dir = std::filesystem::temp_directory_path() / ("zelk_masq_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "site" / "docs");
  std::ofstream(dir / "site" / "index.html") << "<p>welcome</p>";
  std::ofstream(dir / "site" / "docs" / "a.txt") << "doc a";
  // Lies one level above the served directory, where both escape attempts below lead:
  // "/docs/%2e%2e/%2e%2e/secret.txt" unescapes to two steps up from docs, first to site and then
  // to its parent. Each temporary stream closes at the end of its statement, so the files are
  // complete before the inbound starts.
  std::ofstream(dir / "secret.txt") << "not for you";
  Apply(
      "listeners:\n  - {name: h, type: hysteria2, listen: 127.0.0.1, port: 0, users: {alice: 'pw'}, "
      "certificate: '', private-key: '', masquerade: 'file://" +
      (dir / "site").string() + "'}\n");
  const std::string addr = AddressOf("h");
  ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  // The query is no part of the file name, "/" stands for index.html, and a path that leaves the
  // directory gets the same 404 as a missing file. A POST to /auth, where Hysteria 2 clients log
  // in, gets an ordinary 405 here because it carries no password.
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/", 200, "<p>welcome</p>"},
      {"GET", "/docs/a.txt?x=1", 200, "doc a"},
      {"GET", "/../secret.txt", 404, "404 page not found\n"},
      {"GET", "/docs/%2e%2e/%2e%2e/secret.txt", 404, "404 page not found\n"},
      {"GET", "/missing", 404, "404 page not found\n"},
      {"POST", "/auth", 405, "405 method not allowed\n"},
  };
  std::vector<std::pair<std::string, std::string>> requests;
  for (const auto& c : cases) requests.emplace_back(c.method, c.path);
  const auto answers = AskPages(addr, requests);
  ASSERT_EQ(answers.size(), std::size(cases));
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].status, cases[i].status) << cases[i].path;
    EXPECT_EQ(answers[i].body, cases[i].body) << cases[i].path;
  }
  std::filesystem::remove_all(dir);
}

// Someone without the password gets the pages of the http masquerade's site, asked through the
// tunnel at the joined path and query; a site that is not there gives 502.
TEST_F(TypedInboundTest, Hysteria2HttpMasqueradeProxiesItsSite) {
  // The port was free a moment ago and nothing is started on it, so connecting to it as the site
  // of listener d fails.
  const int dead = zelk::testing::FreeLoopbackPort();
  // Doubled braces are fmt's escape for a literal brace; the two single pairs take the origin's
  // port and the dead one.
  Apply(
      fmt::format("listeners:\n  - {{name: h, type: hysteria2, listen: 127.0.0.1, port: 0, users: {{alice: 'pw'}}, "
                  "certificate: '', private-key: '', masquerade: 'http://127.0.0.1:{}/base?site=1'}}\n"
                  "  - {{name: d, type: hysteria2, listen: 127.0.0.1, port: 0, users: {{alice: 'pw'}}, "
                  "certificate: '', private-key: '', masquerade: 'http://127.0.0.1:{}/'}}\n",
                  origin_.Port(), dead));
  // The origin answers with the target it was asked for, so the body shows the joined URL:
  // "/page?q=2" below "/base?site=1" becomes "/base/page?site=1&q=2". HEAD keeps the status but
  // has no body.
  struct Case {
    std::string listener, method, path;
    int status;
    std::string body;
  } cases[] = {
      {"h", "GET", "/", 200, "origin:/base/?site=1"},
      {"h", "GET", "/page?q=2", 200, "origin:/base/page?site=1&q=2"},
      {"h", "HEAD", "/page", 200, ""},
      {"d", "GET", "/", 502, ""},
  };
  for (const auto& c : cases) {
    const std::string addr = AddressOf(c.listener);
    ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
    const auto answers = AskPages(addr, {{c.method, c.path}});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, c.status) << c.path;
    EXPECT_EQ(answers[0].body, c.body) << c.path;
  }
}

// Exactly one slash separates the site's path from the target, so "/base/" and "/a" give
// "/base/a". The site's query comes first and "&" appears only when both sides have one: "?k=v"
// and "?q" give "?k=v&q". The port of the site is kept.
TEST(Hysteria2Masquerade, UpstreamURLs) {
  struct Case {
    const char* site;
    const char* target;
    const char* want;
  } cases[] = {
      {"http://o.test", "/a?b=1", "http://o.test/a?b=1"},
      {"https://o.test/base/", "/a", "https://o.test/base/a"},
      {"https://o.test/base?k=v", "/?q", "https://o.test/base/?k=v&q"},
      {"http://o.test:8080", "/", "http://o.test:8080/"},
  };
  for (const auto& c : cases) {
    auto url = convert::ParseURL(c.site);
    ASSERT_TRUE(url);
    EXPECT_EQ(sing_hysteria2::UpstreamURL(*url, c.target), c.want) << c.site << " " << c.target;
  }
}

}  // namespace
}  // namespace zelk::listener::typed
