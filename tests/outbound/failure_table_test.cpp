// Each outbound protocol against four broken servers, through the real core as the UI drives
// it: its real server given a wrong secret, a dead port, a server that closes in the middle of
// the handshake and one that answers garbage. Each breaks only its own request: curl's request
// never reaches the origin behind it, a failure that shows while dialling is logged with the
// adapter's error text, and a delay test of the entry is recorded as failed in its history.
// (Protocols whose server says nothing before the first payload, such as Shadowsocks or VMess,
// dial successfully and fail on the first read: those rows expect no dial error.)
#include <array>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/adapter/outbound/ssh/test_sshd.h"
#include "kernel/adapter/outbound/trojan/test_peers.h"
#include "kernel/adapter/outbound/vless/test_support.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/common/testing/proxy_peers.h"
#include "kernel/transport/gost/server.h"
#include "kernel/transport/vmess/codec/test_support.h"
#include "tests/core/core_session.h"
#include "tests/outbound/dial_errors.h"
#include "tests/outbound/failing_server.h"
#include "tests/outbound/hysteria2_peers.h"
#include "tests/outbound/snell_test_server.h"
#include "tests/outbound/tuic_test_server.h"

namespace zelk::testing {
namespace {

using nlohmann::json;

enum BrokenKind { kWrongSecret, kDeadServer, kClosesMidHandshake, kGarbageReply, kBrokenKinds };
constexpr const char* kBrokenKindNames[kBrokenKinds] = {"wrong-secret", "dead-server", "closes-mid-handshake",
                                                        "garbage-reply"};
constexpr const char* kTableGarbage = "no proxy protocol speaks this\r\n\r\n";
constexpr const char* kTableBody = "the broken proxy let this through";
constexpr const char* kTableWrongSecret = "not-the-secret";
constexpr const char* kTableWrongUser = "00000000-1111-2222-3333-444444444444";

// A server that runs for one case, of whatever kind; port 0 when it did not start.
struct TableServer {
  std::shared_ptr<void> keep;
  int port = 0;
};

struct FailureTableCase {
  const char* label;
  // Why the case cannot run here (a peer missing), or empty.
  std::function<std::string()> missing;
  // The protocol's real server, which refuses kTableWrongSecret (or kTableWrongUser).
  std::function<TableServer()> server;
  // The entry's keys after name, server and port; with the wrong secret when `wrong`.
  std::function<std::string(bool wrong)> keys;
  // Per kind, the pattern of the logged dial error ("{server}" stands for 127.0.0.1:port);
  // empty when the dial succeeds and the failure shows on the first read.
  std::array<std::string, kBrokenKinds> dialError;
};

std::string Missing(std::initializer_list<const char*> programs) {
  if (!HaveCurl()) return "curl is not installed";
  for (const char* p : programs) {
    if (!HaveProgram(p)) return std::string(p) + " is not installed";
  }
  return "";
}

std::string Secret(bool wrong, const std::string& right) { return wrong ? kTableWrongSecret : right; }

const std::string kConnectRefused = "^{server} connect error: .*refused";

const FailureTableCase kFailureTableCases[] = {
    {"ss",
     [] { return Missing({"/usr/bin/ss-server"}); },
     [] {
       const int port = FreeLoopbackPort();
       auto ss = std::make_shared<PeerProcess>(std::vector<std::string>{
           "/usr/bin/ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "table-pw", "-m", "aes-256-gcm"});
       return TableServer{ss, ss->Started() && WaitTcpListening(port) ? port : 0};
     },
     [](bool wrong) { return "type: ss, cipher: aes-256-gcm, password: " + Secret(wrong, "table-pw"); },
     {"", kConnectRefused, "", ""}},
    {"ssr",
     [] { return Missing({}); },
     [] {
       struct Ssr {  // our own server (Debian has none), on a thread of its own
         outbound::ssrtest::SSRTestServer server{
             .cipher = "aes-256-cfb", .password = "table-pw", .obfs = "plain", .protocol = "auth_aes128_sha1"};
         OwnServerThread thread;
         ~Ssr() {  // its sockets go before the loop they belong to
           thread.On([this] {
             server.Stop();
             server.listener.reset();
             server.udp.reset();
             server.relay.reset();
             return true;
           });
         }
       };
       auto held = std::make_shared<Ssr>();
       const int port = held->thread.On([&] { return int(held->server.Start(held->thread.io.get_executor()).port); });
       return TableServer{held, port};
     },
     [](bool wrong) {
       return "type: ssr, cipher: aes-256-cfb, obfs: plain, protocol: auth_aes128_sha1, password: " +
              Secret(wrong, "table-pw");
     },
     {"", kConnectRefused, "", ""}},
    {"snell",
     [] { return Missing({}); },
     [] {
       struct Snell {  // as for ShadowsocksR
         SnellTestServer server{.psk = "table-psk", .version = 4};
         OwnServerThread thread;
         ~Snell() {
           thread.On([this] {
             (void)server.listener->Close();
             server.listener.reset();
             return true;
           });
         }
       };
       auto held = std::make_shared<Snell>();
       const int port = held->thread.On([&] { return held->server.Start(held->thread.io.get_executor()); });
       return TableServer{held, port};
     },
     [](bool wrong) { return "type: snell, version: 4, psk: " + Secret(wrong, "table-psk"); },
     {"", kConnectRefused, "", ""}},
    {"vmess",
     [] { return Missing({vmess::codec::testing::kV2ray}); },
     [] {
       const int port = FreeLoopbackPort();
       auto v2ray = std::make_shared<vmess::codec::testing::V2rayPeer>(
           R"({"log":{"loglevel":"none"},"inbounds":[)" + vmess::codec::testing::V2rayVmessInbound(port, 0) +
               R"(],"outbounds":[{"protocol":"freedom"}]})",
           std::vector<int>{port});
       return TableServer{v2ray, v2ray->Ready() ? port : 0};
     },
     [](bool wrong) {
       return std::string("type: vmess, alterId: 0, cipher: auto, uuid: ") +
              (wrong ? kTableWrongUser : vmess::codec::testing::kUserID);
     },
     {"", kConnectRefused, "", ""}},
    {"vless",
     [] { return Missing({outbound::vless::testsupport::kV2rayPath}); },
     [] {
       namespace vt = outbound::vless::testsupport;
       struct V2rayVless {
         tls::testing::TestPki pki;
         std::unique_ptr<vt::V2rayPeer> v2ray;
       };
       auto held = std::make_shared<V2rayVless>();
       auto [cert, key] = held->pki.Files(held->pki.Leaf("P-256"), "v2ray");
       const int port = FreeLoopbackPort();
       held->v2ray = std::make_unique<vt::V2rayPeer>(
           held->pki,
           R"({"log":{"loglevel":"none"},"inbounds":[)" +
               vt::V2rayVlessInbound(port, R"({"network":"tcp",)" + vt::V2rayTLS(cert, key) + "}") +
               R"(],"outbounds":[{"protocol":"freedom"}]})",
           std::vector<int>{port});
       return TableServer{held, held->v2ray->Ready() ? port : 0};
     },
     [](bool wrong) {
       return std::string("type: vless, tls: true, servername: example.test, skip-cert-verify: true, uuid: ") +
              (wrong ? kTableWrongUser : outbound::vless::testsupport::kUserID);
     },
     {"", kConnectRefused, "^{server} connect error: .+", "^{server} connect error: .+"}},
    {"trojan",
     [] { return Missing({outbound::trojantest::kTrojanGfw}); },
     [] {
       auto gfw = std::make_shared<outbound::trojantest::TrojanGfw>(FreeLoopbackPort());  // dead fallback
       return TableServer{gfw, gfw->Ready() ? gfw->Port() : 0};
     },
     [](bool wrong) {
       return "type: trojan, sni: example.test, skip-cert-verify: true, password: " +
              Secret(wrong, outbound::trojantest::kPassword);
     },
     {"", kConnectRefused, "^{server} connect error: .+", "^{server} connect error: .+"}},
    {"socks5",
     [] { return ::geteuid() != 0 ? "Dante's password check needs a system user" : Missing({kDanted}); },
     [] {
       struct Dante {
         SystemUser user{"zelkft" + std::to_string(::getpid()), "table-pw"};
         DanteServer dante{/*userPass=*/true};
       };
       auto held = std::make_shared<Dante>();
       return TableServer{held, held->user.Valid() && held->dante.Ready() ? held->dante.Port() : 0};
     },
     [](bool wrong) {
       return "type: socks5, username: zelkft" + std::to_string(::getpid()) +
              ", password: " + Secret(wrong, "table-pw");
     },
     {"^rejected username/password$", kConnectRefused, "^(unexpected )?EOF$", "^SOCKS version error$"}},
    {"http",
     [] { return Missing({kTinyproxy}); },
     [] {
       auto proxy = std::make_shared<TinyproxyServer>("tableuser", "table-pw");
       return TableServer{proxy, proxy->Ready() ? proxy->Port() : 0};
     },
     [](bool wrong) { return "type: http, username: tableuser, password: " + Secret(wrong, "table-pw"); },
     // tinyproxy asks for the credentials with 401 rather than 407.
     {"^can not connect remote err code: 401$", kConnectRefused, "^(unexpected )?EOF$", "^http: malformed message: "}},
    {"ssh",
     [] { return ::geteuid() != 0 ? "the password user needs root" : Missing({outbound::ssh::sshtest::kSshd}); },
     [] {
       auto sshd = std::make_shared<outbound::ssh::sshtest::Sshd>();
       return TableServer{sshd, sshd->Ready() && !sshd->Password().empty() ? sshd->Port() : 0};
     },
     [](bool wrong) {
       return std::string("type: ssh, username: ") + outbound::ssh::sshtest::kPasswordUser +
              ", password: " + Secret(wrong, "unused");
     },
     {"^ssh: handshake failed: unable to authenticate, attempted methods \\[.*password.*\\], no supported methods "
      "remain$",
      "refused", "^ssh: handshake failed: .+", "^ssh: handshake failed: .+"}},
    {"gost",
     [] { return Missing({}); },
     [] {
       auto relay =
           std::make_shared<gost::RelayServer>(gost::RelayServerOption{.Username = "u", .Password = "table-pw"});
       return TableServer{relay, relay->Port()};
     },
     [](bool wrong) { return "type: gost-relay, username: u, password: " + Secret(wrong, "table-pw"); },
     {"^{server} connect error: gost relay connect failed with status 0x[0-9a-f]{2} ", kConnectRefused,
      "^{server} connect error: .+", "^{server} connect error: .+"}},
    // QUIC over UDP: the closing and the garbage servers are TCP ones, so their UDP ports are as
    // dead as the dead one's, and a handshake to a silent port lasts until the dial's deadline.
    // Relays do not wait for the authentication: a wrong password shows on the first read, when
    // the server has closed the connection.
    {"tuic",
     [] { return Missing({}); },
     [] {
       auto server = std::make_shared<TuicServer>();
       return TableServer{server, server->port};
     },
     [](bool wrong) {
       return std::string("type: tuic, uuid: ") + tuic_e2e::kUuid +
              ", sni: example.test, skip-cert-verify: true, password: " + Secret(wrong, tuic_e2e::kPassword);
     },
     {"", "^context deadline exceeded$", "^context deadline exceeded$", "^context deadline exceeded$"}},
    // Version 4 dials wait for the server's answer, which a wrong token never gets.
    {"tuicv4",
     [] { return Missing({}); },
     [] {
       auto server = std::make_shared<TuicServer>();
       return TableServer{server, server->port};
     },
     [](bool wrong) {
       return std::string("type: tuic, sni: example.test, skip-cert-verify: true, token: ") +
              Secret(wrong, tuic_e2e::kToken);
     },
     {"^quic: peer closed with application error 0xfffffff1: AuthenticationFailed$", "^context deadline exceeded$",
      "^context deadline exceeded$", "^context deadline exceeded$"}},
    // Hysteria 2 answers a wrong password as a web site answers a page it does not have.
    {"hysteria2",
     [] { return Missing({}); },
     [] {
       auto server = std::make_shared<Hysteria2Peer>("table-pw");
       return TableServer{server, server->Port()};
     },
     [](bool wrong) {
       return "type: hysteria2, sni: example.test, skip-cert-verify: true, password: " + Secret(wrong, "table-pw");
     },
     {"^hysteria2: authentication failed, status code: 404$", "^context deadline exceeded$",
      "^context deadline exceeded$", "^context deadline exceeded$"}},
    // A plain HTTP/3 web site where the Hysteria 2 server should be: every password is wrong
    // there, and the answer is the site's 404.
    {"hysteria2web",
     [] { return PlainHttp3Site::Installed() ? Missing({}) : std::string("ngtcp2's server is not installed"); },
     [] {
       auto site = std::make_shared<PlainHttp3Site>();
       return TableServer{site, site->Port()};
     },
     [](bool) { return std::string("type: hysteria2, sni: example.test, skip-cert-verify: true, password: table-pw"); },
     {"^hysteria2: authentication failed, status code: 404$", "^context deadline exceeded$",
      "^context deadline exceeded$", "^context deadline exceeded$"}},
};

std::string RowName(const FailureTableCase& c, int kind) { return std::string(c.label) + "-" + kBrokenKindNames[kind]; }

std::string Escaped(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

class FailureTable : public ::testing::TestWithParam<FailureTableCase> {};

TEST_P(FailureTable, EachBrokenServerFailsOnlyItsRequest) {
  const FailureTableCase& c = GetParam();
  if (auto why = c.missing(); !why.empty()) GTEST_SKIP() << why;
  TableServer live = c.server();
  ASSERT_NE(live.port, 0) << "the real server did not start";
  FailingServer closer(""), garbage(kTableGarbage);
  const int ports[kBrokenKinds] = {live.port, FreeLoopbackPort(), closer.port(), garbage.port()};

  // One origin per row, and a rule that sends requests for it to the row's entry.
  std::vector<std::unique_ptr<OriginServer>> origins;
  std::string proxies = "proxies:\n", rules = "rules:\n";
  for (int k = 0; k < kBrokenKinds; ++k) {
    origins.push_back(std::make_unique<OriginServer>(kTableBody));
    proxies += "  - {name: " + RowName(c, k) + ", server: 127.0.0.1, port: " + std::to_string(ports[k]) + ", " +
               c.keys(k == kWrongSecret) + "}\n";
    rules += "  - DST-PORT," + std::to_string(origins[k]->port()) + "," + RowName(c, k) + "\n";
  }
  CoreSession s;
  const int mixed = FreeLoopbackPort();
  s.WriteConfig(MixedPortConfig(mixed, proxies + rules + "  - MATCH,REJECT\n"));
  ASSERT_EQ(s.InitAndSetup(), "");
  ASSERT_EQ(s.Result("startListener"), true);
  ASSERT_EQ(s.Result("startLog"), true);

  std::vector<std::future<CurlResult>> requests;
  for (int k = 0; k < kBrokenKinds; ++k) {
    requests.push_back(std::async(std::launch::async, [&, k] { return CurlThroughProxy(origins[k]->URL(), mixed); }));
  }
  for (int k = 0; k < kBrokenKinds; ++k) {
    CurlResult r = requests[k].get();
    EXPECT_NE(r.body, kTableBody) << RowName(c, k);
    EXPECT_EQ(origins[k]->Requests(), 0) << RowName(c, k);
  }

  for (int k = 0; k < kBrokenKinds; ++k) {
    const std::string name = RowName(c, k);
    json delay = s.Result("asyncTestDelay", {{"proxy-name", name}, {"test-url", origins[k]->URL()}, {"timeout", 3000}});
    ASSERT_TRUE(delay.is_object()) << name << ": " << delay.dump();
    EXPECT_LE(delay.value("value", 0), 0) << name << ": " << delay.dump();
    json history = s.Result("getProxies")["proxies"][name]["history"];
    ASSERT_TRUE(history.is_array() && !history.empty()) << name << ": " << history.dump();
    EXPECT_EQ(history.back()["delay"], 0) << name;
  }

  EXPECT_EQ(s.Result("stopLog"), true);
  for (int k = 0; k < kBrokenKinds; ++k) {
    if (c.dialError[k].empty()) continue;
    const std::string name = RowName(c, k);
    const std::string server = "127.0.0.1:" + std::to_string(ports[k]);
    const std::regex pattern(std::regex_replace(c.dialError[k], std::regex(R"(\{server\})"), Escaped(server)),
                             std::regex::icase);
    auto errors = DialErrors(s, name, "127.0.0.1:" + std::to_string(origins[k]->port()));
    ASSERT_FALSE(errors.empty()) << name << ": no dial error logged";
    // Each attempt fails with the adapter's text, or (a retry cut short) with the dial's deadline.
    bool matched = false;
    for (const auto& e : errors) {
      matched = matched || std::regex_search(e, pattern);
      EXPECT_TRUE(std::regex_search(e, pattern) || e == "context deadline exceeded") << name << ": " << e;
    }
    EXPECT_TRUE(matched) << name << ": " << errors.front();
  }
}

INSTANTIATE_TEST_SUITE_P(Outbounds, FailureTable, ::testing::ValuesIn(kFailureTableCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zelk::testing
