// Our OpenVPN client against Debian's openvpn server with a tun device, inside a network
// namespace the test makes. The session alone: the handshake (reset, TLS, key method 2, push
// reply, cipher) completes over UDP and TCP under each control protection, an ICMP echo to the
// server's tunnel address comes back through the data channel, and the server's
// renegotiations (reneg-sec) switch keys while echoes keep coming back. The outbound in the
// real core, with an HTTP server and a dnsmasq on an address behind the server (reached only
// through the tunnel): curl through the mixed port fetches 16 MiB by digest under tls-auth,
// tls-crypt and tls-crypt-v2 over UDP and under tls-crypt over TCP; a DNS question over SOCKS5
// UDP reaches the dnsmasq, and the outbound's own name servers inside the tunnel resolve a
// name for a request; a transfer across renegotiations loses nothing; a wrong tls-crypt key
// fails the dial while the core keeps answering. The core opens no TUN device of its own. The
// outbound alone, in this process: a session goes with the event loop that started it, and the
// next loop's session carries its first datagram; a close from another thread as that loop
// ends reaches nothing of it.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "kernel/adapter/outbound/openvpn/openvpn.h"
#include "kernel/api/metadata.h"
#include "kernel/common/runtime/loop_end.h"
#include "kernel/common/testing/held_post.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/netns.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/dialer/dialer.h"
#include "kernel/transport/openvpn/client.h"
#include "kernel/transport/openvpn/link.h"
#include "tests/core/core_session.h"
#include "tests/outbound/l3_e2e.h"
#include "tests/outbound/l3_loop_end.h"
#include "tests/outbound/openvpn_management.h"
#include "tests/outbound/openvpn_peer.h"
#include "tests/outbound/socks_udp.h"

namespace zelk::testing {
// The test package is compiled in combined units: a namespace of its own keeps these names apart.
namespace openvpn_e2e {
namespace {

namespace ovpn = transport::openvpn;
using namespace std::chrono_literals;

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t{p[i]} << 8 | p[i + 1];
  if (n % 2) s += uint32_t{p[n - 1]} << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// An ICMP echo request from `from` to `to`, sequence `seq`.
ovpn::Bytes Echo(const boost::asio::ip::address_v4& from, const boost::asio::ip::address_v4& to, uint16_t seq) {
  ovpn::Bytes p(28 + 1000, 0);  // zero bytes enough for a compressing server to compress
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 1;
  auto f = from.to_bytes(), t = to.to_bytes();
  std::copy(f.begin(), f.end(), p.begin() + 12);
  std::copy(t.begin(), t.end(), p.begin() + 16);
  const uint16_t ipsum = Checksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(ipsum >> 8);
  p[11] = static_cast<uint8_t>(ipsum);
  p[20] = 8;
  p[24] = 0x12;
  p[26] = static_cast<uint8_t>(seq >> 8);
  p[27] = static_cast<uint8_t>(seq);
  const uint16_t icmp = Checksum(p.data() + 20, p.size() - 20);
  p[22] = static_cast<uint8_t>(icmp >> 8);
  p[23] = static_cast<uint8_t>(icmp);
  return p;
}

bool IsEchoReply(const ovpn::Bytes& p, uint16_t seq) {
  return p.size() >= 28 && p[9] == 1 && p[20] == 0 && p[26] == static_cast<uint8_t>(seq >> 8) &&
         p[27] == static_cast<uint8_t>(seq);
}

struct Protection {
  std::string name;
  std::vector<std::string> serverOptions;
  std::function<void(OpenvpnServer&, ovpn::ClientConfig&)> client;
};

std::vector<Protection> Protections(OpenvpnServer& s) {
  const std::string bin = kOpenvpn;
  return {
      {"none", {}, [](OpenvpnServer&, ovpn::ClientConfig&) {}},
      {"tls-auth",
       {"--tls-auth", s.Path("ta.key"), "0", "--auth", "SHA256"},
       [bin](OpenvpnServer& s, ovpn::ClientConfig& c) {
         OpenvpnServer::Sh(bin + " --genkey secret " + s.Path("ta.key"));
         c.TLSAuth = s.Read("ta.key");
         c.KeyDirection = "1";
       }},
      {"tls-crypt",
       {"--tls-crypt", s.Path("tc.key")},
       [bin](OpenvpnServer& s, ovpn::ClientConfig& c) {
         OpenvpnServer::Sh(bin + " --genkey secret " + s.Path("tc.key"));
         c.TLSCrypt = s.Read("tc.key");
       }},
      {"tls-crypt-v2",
       {"--tls-crypt-v2", s.Path("v2s.key")},
       [bin](OpenvpnServer& s, ovpn::ClientConfig& c) {
         OpenvpnServer::Sh(bin + " --genkey tls-crypt-v2-server " + s.Path("v2s.key"));
         OpenvpnServer::Sh(bin + " --tls-crypt-v2 " + s.Path("v2s.key") + " --genkey tls-crypt-v2-client " +
                           s.Path("v2c.key"));
         c.TLSCryptV2 = s.Read("v2c.key");
       }},
  };
}

std::vector<std::string> TunnelOptions(const std::vector<std::string>& extra) {
  std::vector<std::string> o = {"--server", "10.8.0.0", "255.255.255.0", "--topology", "subnet"};
  o.insert(o.end(), extra.begin(), extra.end());
  return o;
}

// Handshake, then `echoes` ICMP echoes answered by the server's tunnel address, one at a
// time, each within 10 s; "" on success.
netio::Task<std::string> Session(ovpn::ClientConfig config, int port, int echoes, std::chrono::milliseconds gap,
                                 int* rekeys) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (auto p = config.Prepare(); !p) co_return "prepare: " + p.error().Message();
  const bool tcp = config.Proto == "tcp";
  Result<netio::ConnPtr> conn = Fail(Error("not dialled"));
  for (auto until = std::chrono::steady_clock::now() + 20s; !conn && std::chrono::steady_clock::now() < until;) {
    conn = co_await dialer::DialContext(Context(), tcp ? "tcp" : "udp", "127.0.0.1:" + std::to_string(port));
    if (!conn) std::this_thread::sleep_for(100ms);
  }
  if (!conn) co_return "dial: " + conn.error().Message();
  auto link = tcp ? ovpn::NewStreamPacketIO(*conn) : ovpn::NewDatagramPacketIO(*conn, true);
  auto client = ovpn::Client::New(std::make_shared<ovpn::ClientConfig>(config), link, ex);
  if (!client) co_return "client: " + client.error().Message();
  auto [hctx, cancel] = WithTimeout(Context(), 30s);
  auto reply = co_await (*client)->Handshake(hctx);
  if (!reply) {
    (*client)->Close();
    co_return "handshake: " + reply.error().Message();
  }
  const auto ours = reply->Prefixes.front().addr.to_v4();
  const auto server = boost::asio::ip::make_address_v4("10.8.0.1");
  std::string outcome;
  for (int i = 1; i <= echoes && outcome.empty(); ++i) {
    const auto seq = static_cast<uint16_t>(i);
    if (auto w = co_await (*client)->WriteIPPacket(Context(), Echo(ours, server, seq)); !w) {
      outcome = "write: " + w.error().Message();
      break;
    }
    auto [rctx, rcancel] = WithTimeout(Context(), 10s);
    for (;;) {
      auto r = co_await (*client)->ReadIPPacket(rctx);
      if (!r) {
        outcome = "echo " + std::to_string(i) + ": " + r.error().Message();
        break;
      }
      if (IsEchoReply(*r, seq)) break;
    }
    if (gap.count() > 0) std::this_thread::sleep_for(gap);
  }
  if (rekeys) *rekeys = (*client)->Rekeys();
  if (auto e = (*client)->LastRekeyError(); e && outcome.empty()) outcome = "session: " + e->Message();
  (*client)->Close();
  co_return outcome;
}

ovpn::ClientConfig BaseConfig(OpenvpnServer& s, const std::string& proto, int port) {
  ovpn::ClientConfig c;
  c.RemoteHost = "127.0.0.1";
  c.RemotePort = static_cast<uint16_t>(port);
  c.Proto = proto;
  c.CA = s.Read("ca.crt");
  c.Cert = s.Read("client.crt");
  c.Key = s.Read("client.key");
  return c;
}

TEST(OpenvpnSession, HandshakeAndEchoUnderEachProtection) {
  if (!HaveProgram(kOpenvpn) || !HaveProgram(kOpenssl)) GTEST_SKIP() << "openvpn or openssl is not installed";
  auto r = RunInNetns(
      {"ip link set lo up"},
      [](const Runner&) -> std::string {
        for (const std::string proto : {"udp", "tcp"}) {
          OpenvpnServer probe("names");
          for (size_t i = 0; i < Protections(probe).size(); ++i) {
            OpenvpnServer server(proto + std::to_string(i));
            auto p = Protections(server)[i];
            auto config = BaseConfig(server, proto, 0);
            p.client(server, config);
            const int port = FreeLoopbackPort();
            config.RemotePort = static_cast<uint16_t>(port);
            if (!server.Start(proto == "udp" ? "udp4" : "tcp-server", port, TunnelOptions(p.serverOptions), "tun0"))
              return "openvpn did not start";
            if (!server.WaitListening(proto, port)) return "openvpn did not listen";
            const auto outcome = RunTask([&] { return Session(config, port, 3, 0ms, nullptr); });
            server.Stop();
            if (!outcome.empty()) return proto + " " + p.name + ": " + outcome;
          }
        }
        return "";
      },
      {});
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

// A server with comp-lzo compresses what shrinks (the echo replies' zero bytes): the replies
// come back through the LZO framing.
TEST(OpenvpnSession, CompLZOServerPacketsDecompress) {
  if (!HaveProgram(kOpenvpn) || !HaveProgram(kOpenssl)) GTEST_SKIP() << "openvpn or openssl is not installed";
  auto r = RunInNetns(
      {"ip link set lo up"},
      [](const Runner&) -> std::string {
        OpenvpnServer server("lzo");
        auto config = BaseConfig(server, "udp", 0);
        config.CompLZO = "yes";
        const int port = FreeLoopbackPort();
        config.RemotePort = static_cast<uint16_t>(port);
        if (!server.Start("udp4", port, TunnelOptions({"--comp-lzo", "yes", "--allow-compression", "yes"}), "tun0"))
          return "openvpn did not start";
        if (!server.WaitListening("udp", port)) return "openvpn did not listen";
        return RunTask([&] { return Session(config, port, 3, 0ms, nullptr); });
      },
      {});
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

// The server renegotiates every 2 s: echoes sent across at least two renegotiations all come
// back, over UDP with tls-crypt and over TCP.
TEST(OpenvpnSession, ServerRenegotiationSwitchesKeysWithoutLoss) {
  if (!HaveProgram(kOpenvpn) || !HaveProgram(kOpenssl)) GTEST_SKIP() << "openvpn or openssl is not installed";
  auto r = RunInNetns({"ip link set lo up"},
                      [](const Runner&) -> std::string {
                        for (const std::string proto : {"udp", "tcp"}) {
                          OpenvpnServer server("rekey-" + proto);
                          auto p = Protections(server)[2];
                          auto config = BaseConfig(server, proto, 0);
                          p.client(server, config);
                          const int port = FreeLoopbackPort();
                          config.RemotePort = static_cast<uint16_t>(port);
                          auto options = TunnelOptions(p.serverOptions);
                          options.insert(options.end(), {"--reneg-sec", "2"});
                          if (!server.Start(proto == "udp" ? "udp4" : "tcp-server", port, options, "tun0"))
                            return "openvpn did not start";
                          if (!server.WaitListening(proto, port)) return "openvpn did not listen";
                          int rekeys = 0;
                          const auto outcome = RunTask([&] { return Session(config, port, 30, 250ms, &rekeys); });
                          if (!outcome.empty()) return proto + ": " + outcome;
                          if (rekeys < 2) return proto + ": " + std::to_string(rekeys) + " renegotiations in 7 s";
                        }
                        return "";
                      },
                      {});
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

// The server defers the client's authentication to a management client, which announces a
// pending authentication (AUTH_PENDING with its timeout) before deciding. Granted after a
// pending period, the handshake completes with the push reply the server sends then and the
// tunnel carries echoes; never granted, the handshake fails once the pending time has run
// out, long before the caller's own 30 s.
TEST(OpenvpnSession, DeferredAuthenticationIsAwaitedUntilItsTimeout) {
  if (!HaveProgram(kOpenvpn) || !HaveProgram(kOpenssl)) GTEST_SKIP() << "openvpn or openssl is not installed";
  auto r = RunInNetns(
      {"ip link set lo up"},
      [](const Runner&) -> std::string {
        for (const bool grant : {true, false}) {
          const std::string name = grant ? "granted" : "expired";
          OpenvpnServer server("pending-" + name);
          auto config = BaseConfig(server, "udp", 0);
          config.Username = "pat";  // the management client decides on a user name and password
          config.Password = "secret";
          const int port = FreeLoopbackPort();
          config.RemotePort = static_cast<uint16_t>(port);
          const std::string socket = server.Path("mgmt.sock");
          if (!server.Start("udp4", port, TunnelOptions({"--management", socket, "unix", "--management-client-auth"}),
                            "tun0"))
            return "openvpn did not start";
          if (!server.WaitListening("udp", port)) return "openvpn did not listen";
          // Granted: after 2 s of a 28 s pending time (the server pushes some 10 s after the
          // grant, when it next looks at its deferred clients). Expired: a pending time of 3 s.
          PendingAuthorizer authorizer(socket, grant ? 28 : 3, grant ? std::optional(2000ms) : std::nullopt);
          const auto outcome = RunTask([&] { return Session(config, port, 3, 0ms, nullptr); });
          const auto ended = std::chrono::steady_clock::now();
          const auto since = authorizer.PendingSince();
          if (!since)
            return name + ": the server asked for no authentication: " + outcome + "\n" + authorizer.Transcript();
          if (grant) {
            if (!outcome.empty()) return name + ": " + outcome + "\n" + authorizer.Transcript();
            if (!authorizer.Granted()) return name + ": the session came up before the authentication was granted";
            continue;
          }
          if (outcome != "handshake: read push reply: context deadline exceeded")
            return name + ": " + outcome + "\n" + authorizer.Transcript();
          const auto waited = ended - *since;
          if (waited < 2s || waited > 15s)
            return name + ": gave up " +
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()) +
                   " ms after the pending notice";
        }
        return "";
      },
      {});
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";
constexpr const char* kBehind = "10.9.0.1";  // the server's LAN, behind the tunnel

std::string Q(const std::string& text) { return nlohmann::json(text).dump(); }

struct Variant {
  std::string name, proto;          // proto: "udp" or "tcp"
  std::vector<std::string> server;  // the server's protection options
  std::string entry;                // the entry's keys for it
};

// Generates the variant's keys in the server's directory.
Variant Protect(OpenvpnServer& s, const std::string& kind, const std::string& proto) {
  const std::string bin = kOpenvpn;
  if (kind == "tls-auth") {
    OpenvpnServer::Sh(bin + " --genkey secret " + s.Path("ta.key"));
    return {kind,
            proto,
            {"--tls-auth", s.Path("ta.key"), "0", "--auth", "SHA512"},
            "tls-auth: " + Q(s.Read("ta.key")) + ", key-direction: '1', auth: sha512"};
  }
  if (kind == "tls-crypt") {
    OpenvpnServer::Sh(bin + " --genkey secret " + s.Path("tc.key"));
    return {kind, proto, {"--tls-crypt", s.Path("tc.key")}, "tls-crypt: " + Q(s.Read("tc.key"))};
  }
  OpenvpnServer::Sh(bin + " --genkey tls-crypt-v2-server " + s.Path("v2s.key"));
  OpenvpnServer::Sh(bin + " --tls-crypt-v2 " + s.Path("v2s.key") + " --genkey tls-crypt-v2-client " +
                    s.Path("v2c.key"));
  return {kind, proto, {"--tls-crypt-v2", s.Path("v2s.key")}, "tls-crypt-v2: " + Q(s.Read("v2c.key"))};
}

std::string Entry(OpenvpnServer& s, const Variant& v, int port, const std::string& extra = "") {
  return "{name: vpn, type: openvpn, server: 127.0.0.1, port: " + std::to_string(port) + ", proto: " + v.proto +
         ", ca: " + Q(s.Read("ca.crt")) + ", cert: " + Q(s.Read("client.crt")) + ", key: " + Q(s.Read("client.key")) +
         ", " + v.entry + ", udp: true" + extra + "}";
}

bool StartServer(OpenvpnServer& s, const Variant& v, int port, const std::vector<std::string>& more = {}) {
  std::vector<std::string> o = {"--server", "10.8.0.0", "255.255.255.0", "--topology", "subnet"};
  o.insert(o.end(), v.server.begin(), v.server.end());
  o.insert(o.end(), more.begin(), more.end());
  return s.Start(v.proto == "udp" ? "udp4" : "tcp-server", port, o, "tun0") && s.WaitListening(v.proto, port);
}

bool HaveOpenVpnTools() {
  return HaveProgram(kOpenvpn) && HaveProgram(kOpenssl) && HaveProgram(kDnsmasq) && HaveProgram(kPython) && HaveCurl();
}

const std::vector<std::string> kLan = {"ip link set lo up", std::string("ip addr add ") + kBehind + "/32 dev lo"};

// One HTTP server with a 16 MiB blob and one dnsmasq behind the openvpn server; "" on success.
std::string BehindTheServer(
    const std::function<std::string(const std::string& url, const std::string& digest)>& scenario) {
  const ScratchDir scratch("ovpn-e2e-");
  const auto& dir = scratch.path;
  const auto blob = WriteBlob(dir / "www", 7);
  std::ofstream(dir / "www" / "who") << "inside";
  PeerProcess http(HttpServer(kBehind, dir / "www"));
  PeerProcess dns({kDnsmasq, "--no-daemon", std::string("--listen-address=") + kBehind, "--bind-interfaces",
                   "--port=5353", "--no-resolv", "--no-hosts", "--address=/ovpn-e2e.test/10.11.12.13",
                   std::string("--address=/inside.test/") + kBehind});
  if (!http.Started() || !dns.Started()) return "peers did not start";
  if (!WaitFor([] { return CommandOutput(std::string("curl -s http://") + kBehind + ":8080/who") == "inside"; }))
    return "the HTTP server did not come up";
  return scenario(std::string("http://") + kBehind + ":8080/blob", Sha256Of("cat " + blob.string()));
}

using FetchCase = std::pair<const char*, const char*>;  // protection, link
class OpenVPNFetch : public ::testing::TestWithParam<FetchCase> {};

TEST_P(OpenVPNFetch, FetchAndResolveThroughOpenvpn) {
  if (!HaveOpenVpnTools()) GTEST_SKIP() << "openvpn, openssl, dnsmasq, python3 or curl is not installed";
  const std::string kind = GetParam().first, proto = GetParam().second;
  auto r = RunInNetns(
      kLan,
      [&](const Runner&) -> std::string {
        return BehindTheServer([&](const std::string& url, const std::string& want) -> std::string {
          OpenvpnServer server(kind + proto);
          const auto v = Protect(server, kind, proto);
          const int port = FreeLoopbackPort();
          if (!StartServer(server, v, port)) return "openvpn did not start";
          const int mixed = FreeLoopbackPort();
          CoreSession session;
          const std::string dnsOpt = std::string(", remote-dns-resolve: true, dns: ['udp://") + kBehind + ":5353']";
          session.WriteConfig(OneProxyConfig(mixed, Entry(server, v, port, dnsOpt)));
          if (!session.InitAndSetup().empty() || session.Result("startListener") != true)
            return "the core did not start";
          if (const auto got = Sha256Of(CurlThroughMixed(mixed, url, 110)); got != want)
            return "the file came back with digest " + got;
          for (const bool connect : {true, false}) {
            const auto who = CommandOutput(CurlThroughMixed(mixed, "http://inside.test:8080/who", 30, connect));
            if (who != "inside") return "a name of the tunnel's name server gave '" + who + "'";
          }
          auto answer = DnsThroughSocks(mixed, 5353, "ovpn-e2e.test", 8000, {10, 9, 0, 1});
          if (answer != "10.11.12.13") return "the name inside the tunnel resolved to " + answer.value_or("nothing");
          if (auto stray = StrayDevices({"tun0"}); !stray.empty()) return "a network device appeared: " + stray.front();
          return "";
        });
      },
      {});
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

INSTANTIATE_TEST_SUITE_P(Protections, OpenVPNFetch,
                         ::testing::Values(FetchCase{"tls-auth", "udp"}, FetchCase{"tls-crypt", "udp"},
                                           FetchCase{"tls-crypt-v2", "udp"}, FetchCase{"tls-crypt", "tcp"}),
                         [](const auto& info) {
                           std::string n = std::string(info.param.first) + "_" + info.param.second;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

// The server renegotiates every 3 s during the 16 MiB transfer, held to about 16 s (curl lets the
// first seconds run ahead of its rate): nothing is lost.
TEST(OpenVPNE2e, RenegotiationsDuringATransferLoseNothing) {
  if (!HaveOpenVpnTools()) GTEST_SKIP() << "openvpn, openssl, dnsmasq, python3 or curl is not installed";
  auto r = RunInNetns(kLan,
                      [](const Runner&) -> std::string {
                        return BehindTheServer([](const std::string& url, const std::string& want) -> std::string {
                          OpenvpnServer rekey("rekey");
                          const auto v = Protect(rekey, "tls-crypt", "udp");
                          const int port = FreeLoopbackPort();
                          if (!StartServer(rekey, v, port, {"--reneg-sec", "3"})) return "openvpn did not start";
                          const int mixed = FreeLoopbackPort();
                          CoreSession session;
                          session.WriteConfig(OneProxyConfig(mixed, Entry(rekey, v, port, ", tran-window: 10")));
                          if (!session.InitAndSetup().empty() || session.Result("startListener") != true)
                            return "the core did not start";
                          const auto t0 = std::chrono::steady_clock::now();
                          if (const auto got = Sha256Of(CurlThroughMixed(mixed, url + " --limit-rate 1000K", 110));
                              got != want)
                            return "the file came back with digest " + got;
                          if (std::chrono::steady_clock::now() - t0 < 7s)
                            return "the transfer ended before two renegotiations";
                          return "";
                        });
                      },
                      {});
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

// The outbound's option for a server protected by tls-crypt (Protect's keys) on loopback.
outbound::OpenVPNOption TLSCryptOption(OpenvpnServer& server, int port) {
  outbound::OpenVPNOption o;
  o.Name = "vpn";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.CA = server.Read("ca.crt");
  o.Cert = server.Read("client.crt");
  o.Key = server.Read("client.key");
  o.TLSCrypt = server.Read("tc.key");
  return o;
}

// A TCP dial through the outbound to the HTTP server behind the openvpn server.
netio::Task<Result<api::ConnPtr>> DialBehind(outbound::OpenVPN& vpn) {
  auto md = std::make_shared<api::Metadata>();
  md->NetWork = api::NetWork::TCP;
  md->DstIP = boost::asio::ip::make_address(kBehind);
  md->DstPort = 8080;
  auto [ctx, cancel] = WithTimeout(Context(), 20s);
  co_return co_await vpn.DialContext(ctx, md);
}

// A GET of /who on a connection of the outbound; "" when the HTTP server behind answered.
netio::Task<std::string> AskWho(netio::ConnPtr c) {
  const std::string req = "GET /who HTTP/1.0\r\n\r\n";
  if (auto w = co_await c->Write(std::as_bytes(std::span(req))); !w) co_return "write: " + w.error().Message();
  std::string got;
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)c->Close();
  co_return got.ends_with("inside") ? "" : "the reply was '" + got + "'";
}

// The outbound alone, in this process: a dial through the tunnel reaches the HTTP server behind
// the openvpn server, and a second dial shares the session.
TEST(OpenVPNE2e, OutboundDialsThroughTheTunnel) {
  if (!HaveOpenVpnTools()) GTEST_SKIP() << "openvpn, openssl, dnsmasq, python3 or curl is not installed";
  auto r = RunInNetns(
      kLan,
      [](const Runner&) -> std::string {
        const ScratchDir scratch("ovpn-dial-");
        std::ofstream(scratch.path / "who") << "inside";
        PeerProcess http(HttpServer(kBehind, scratch.path));
        if (!http.Started()) return "the HTTP server did not start";
        OpenvpnServer server("dial");
        auto v = Protect(server, "tls-crypt", "udp");
        const int port = FreeLoopbackPort();
        if (!StartServer(server, v, port)) return "openvpn did not start";
        if (!WaitFor([] { return CommandOutput(std::string("curl -s http://") + kBehind + ":8080/who") == "inside"; }))
          return "the HTTP server did not come up";
        auto vpn = outbound::NewOpenVPN(TLSCryptOption(server, port));
        if (!vpn) return "new: " + vpn.error().Message();
        return RunTask([&]() -> netio::Task<std::string> {
          for (int i = 0; i < 2; ++i) {
            auto c = co_await DialBehind(**vpn);
            if (!c) co_return "dial " + std::to_string(i) + ": " + c.error().Message();
            if (auto e = co_await AskWho(*c); !e.empty()) co_return e;
          }
          (void)(*vpn)->Close();
          co_return (*vpn)->Sessions() == 1 ? "" : std::to_string((*vpn)->Sessions()) + " sessions";
        });
      },
      {});
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

// ping-restart 3 s against a server that pings every second: an idle tunnel outlives it, since
// the server's pings count as received; once the server stops (SIGSTOP), the session ends
// (its open connection fails), and after the server resumes the next dial starts a new one.
TEST(OpenVPNE2e, PingRestartEndsOnlyASilentSession) {
  if (!HaveOpenVpnTools()) GTEST_SKIP() << "openvpn, openssl, dnsmasq, python3 or curl is not installed";
  auto r = RunInNetns(
      kLan,
      [](const Runner&) -> std::string {
        const ScratchDir scratch("ovpn-ping-");
        std::ofstream(scratch.path / "who") << "inside";
        PeerProcess http(HttpServer(kBehind, scratch.path));
        if (!http.Started()) return "the HTTP server did not start";
        OpenvpnServer server("ping");
        auto v = Protect(server, "tls-crypt", "udp");
        const int port = FreeLoopbackPort();
        if (!StartServer(server, v, port, {"--ping", "1"})) return "openvpn did not start";
        if (!WaitFor([] { return CommandOutput(std::string("curl -s http://") + kBehind + ":8080/who") == "inside"; }))
          return "the HTTP server did not come up";
        auto o = TLSCryptOption(server, port);
        o.Ping = 1;
        o.PingRestart = 3;
        auto vpn = outbound::NewOpenVPN(o);
        if (!vpn) return "new: " + vpn.error().Message();
        auto dial = [&] { return DialBehind(**vpn); };
        return RunTask([&]() -> netio::Task<std::string> {
          auto idle = co_await dial();
          if (!idle) co_return "dial: " + idle.error().Message();
          // Idle for well over ping-restart: only the server's pings keep the session.
          boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, 6s);
          co_await wait.async_wait(boost::asio::use_awaitable);
          if (auto e = co_await AskWho(*idle); !e.empty()) co_return "after an idle while: " + e;
          if ((*vpn)->Sessions() != 1) co_return std::to_string((*vpn)->Sessions()) + " sessions after the idle while";
          auto open = co_await dial();
          if (!open) co_return "second dial: " + open.error().Message();
          // Never kill(-1): as root that would stop every process of the machine.
          const int pid = server.Pid();
          if (pid <= 0) co_return "no openvpn process to stop";
          ::kill(pid, SIGSTOP);
          (void)(*open)->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
          std::array<std::byte, 64> buf;
          auto n = co_await (*open)->Read(buf);
          ::kill(pid, SIGCONT);
          if (n) co_return "the silent session's connection read " + std::to_string(*n) + " bytes";
          if (n.error().IsTimeout()) co_return "the silent session outlived ping-restart by 27 s";
          auto again = co_await dial();
          if (!again) co_return "dial after the restart: " + again.error().Message();
          if (auto e = co_await AskWho(*again); !e.empty()) co_return "after the restart: " + e;
          (void)(*vpn)->Close();
          co_return (*vpn)->Sessions() == 2 ? "" : std::to_string((*vpn)->Sessions()) + " sessions after the restart";
        });
      },
      {});
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

// A session started by a datagram on an event loop that ends before the outbound goes with that
// loop (its link and tasks are the loop's), and the next loop's datagram starts another, whose
// first packet comes back. Before, the session lived on in its stack's and link's waits and
// stayed the outbound's: the next datagram went into its stack and woke it into the loop that
// was gone.
TEST(OpenVPNE2e, ASessionGoesWithTheEventLoopThatRanIt) {
  if (!HaveOpenVpnTools()) GTEST_SKIP() << "openvpn, openssl, dnsmasq, python3 or curl is not installed";
  auto r = RunInNetns(kLan,
                      [](const Runner&) -> std::string {
                        PeerProcess echo(UdpEchoServer(kBehind, 9));
                        if (!echo.Started() || !WaitFor([] { return UdpEchoes(kBehind, 9); }))
                          return "the UDP echo did not come up";
                        OpenvpnServer server("loop");
                        auto v = Protect(server, "tls-crypt", "udp");
                        const int port = FreeLoopbackPort();
                        if (!StartServer(server, v, port)) return "openvpn did not start";
                        auto o = TLSCryptOption(server, port);
                        o.Ping = 1;  // a ticker woken from the timer thread, into the loop if it were gone
                        o.UDP = true;
                        auto vpn = outbound::NewOpenVPN(o);
                        if (!vpn) return "new: " + vpn.error().Message();
                        constexpr int kLoops = 3;
                        for (int loop = 0; loop < kLoops; ++loop) {
                          const auto e = DatagramOnALoopThatEnds(**vpn, kBehind, 9, "loop " + std::to_string(loop));
                          if (!e.empty()) return "loop " + std::to_string(loop) + ": " + e;
                        }
                        const int sessions = (*vpn)->Sessions();
                        (void)(*vpn)->Close();
                        return sessions == kLoops
                                   ? ""
                                   : std::to_string(sessions) + " sessions for " + std::to_string(kLoops) + " loops";
                      },
                      {});
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

// One datagram through the outbound to the UDP echo behind the server and its echo back, then a
// read on the same socket that waits on the session's stack, on the task's own executor rather
// than the session's strand, until the stack closes; the loop is stopped as the read begins.
// `outcome` is "" once the echo came back, else what went wrong.
netio::Task<void> EchoThenWait(api::ProxyAdapter& out, boost::asio::io_context& io, std::string* outcome) {
  auto md = std::make_shared<api::Metadata>();
  md->NetWork = api::NetWork::UDP;
  md->DstIP = boost::asio::ip::make_address(kBehind);
  md->DstPort = 9;
  auto pc = co_await out.ListenPacketContext(Context::Background(), md);
  if (!pc) {
    *outcome = "listen: " + pc.error().Message();
    co_return;
  }
  const std::string text = "echo, then wait";
  const auto to = netio::Addr::FromIP("udp", *md->DstIP, 9);
  (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  if (auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(text)), to); !w) {
    *outcome = "write: " + w.error().Message();
    co_return;
  }
  std::array<std::byte, 256> b{};
  auto got = co_await (*pc)->ReadFrom(b);
  if (!got) {
    *outcome = "the echo: " + got.error().Message();
    co_return;
  }
  if (std::string(reinterpret_cast<const char*>(b.data()), got->n) != text) {
    *outcome = "another datagram came back";
    co_return;
  }
  *outcome = "";
  (void)(*pc)->SetReadDeadline(netio::kNoDeadline);
  io.stop();
  (void)co_await (*pc)->ReadFrom(b);
}

// The outbound closes on another thread as the event loop of its session ends: the close wakes
// the session's waits (its packet loops, its link, its stack) into that loop, and the loop's
// end action, which finds the session stopping, must not let the loop go before those wakes
// are in. Round n holds the closing thread in its n-th post into the loop until the loop has
// begun to end, then until the loop is gone (or a bound has passed, when the loop's end waits
// for the close as it should), until a close makes fewer posts; the sanitizers judge what the
// close touched of the loop.
TEST(OpenVPNE2e, ACloseFromAnotherThreadAsTheLoopEndsReachesNothingOfIt) {
  if (!HaveOpenVpnTools()) GTEST_SKIP() << "openvpn, openssl, dnsmasq, python3 or curl is not installed";
  auto r = RunInNetns(
      kLan,
      [](const Runner&) -> std::string {
        PeerProcess echo(UdpEchoServer(kBehind, 9));
        if (!echo.Started() || !WaitFor([] { return UdpEchoes(kBehind, 9); })) return "the UDP echo did not come up";
        OpenvpnServer server("close");
        auto v = Protect(server, "tls-crypt", "udp");
        const int port = FreeLoopbackPort();
        if (!StartServer(server, v, port)) return "openvpn did not start";
        auto o = TLSCryptOption(server, port);
        o.UDP = true;
        constexpr int kMostPosts = 32;
        for (int passing = 0;; ++passing) {
          const std::string at = "held in post " + std::to_string(passing + 1) + ": ";
          if (passing == kMostPosts) return at + "a close makes more posts than the case expects";
          auto vpn = outbound::NewOpenVPN(o);  // a closed outbound stays closed
          if (!vpn) return at + "new: " + vpn.error().Message();
          HeldPost held;
          auto io = std::make_unique<boost::asio::io_context>();
          // Its strands and timers before its loop-end actions, as on the core's loops.
          (void)boost::asio::make_strand(*io);
          { boost::asio::steady_timer timers(*io); }
          LoopEndAction ending(io->get_executor(), [&held] { held.loopEnding.store(true, std::memory_order_relaxed); });
          std::string outcome = "the task did not end";
          boost::asio::co_spawn(HoldingExecutor(io->get_executor(), held), EchoThenWait(**vpn, *io, &outcome),
                                [&](std::exception_ptr) { io->stop(); });
          io->run();
          if (!outcome.empty()) return at + outcome;
          std::atomic<bool> closed = false;
          std::thread closer([&] {
            HeldPost::HoldThisThreadAfter(passing);
            (void)(*vpn)->Close();
            closed = true;
          });
          while (!held.holding.load(std::memory_order_relaxed) && !closed.load()) std::this_thread::sleep_for(50us);
          const bool wasHeld = held.holding.load(std::memory_order_relaxed);
          io.reset();
          held.loopGone.store(true, std::memory_order_relaxed);
          closer.join();
          if (!wasHeld) return passing > 0 ? "" : "the close posted nothing into the session's loop";
        }
      },
      {});
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

TEST(OpenVPNE2e, AWrongKeyFailsAndTheCoreKeepsServing) {
  if (!HaveOpenVpnTools()) GTEST_SKIP() << "openvpn, openssl, dnsmasq, python3 or curl is not installed";
  auto r = RunInNetns(
      kLan,
      [](const Runner&) -> std::string {
        const ScratchDir scratch("ovpn-wrong-");
        std::ofstream(scratch.path / "who") << "inside";
        PeerProcess http(HttpServer(kBehind, scratch.path));
        if (!http.Started()) return "the HTTP server did not start";
        OpenvpnServer server("wrong");
        auto v = Protect(server, "tls-crypt", "udp");
        const int port = FreeLoopbackPort();
        if (!StartServer(server, v, port)) return "openvpn did not start";
        OpenvpnServer::Sh(std::string(kOpenvpn) + " --genkey secret " + server.Path("other.key"));
        auto wrong = v;
        wrong.entry = "tls-crypt: " + Q(server.Read("other.key"));
        const int mixed = FreeLoopbackPort();
        CoreSession session;
        session.WriteConfig(OneProxyConfig(mixed, Entry(server, wrong, port, ", handshake-timeout: 3")));
        if (!session.InitAndSetup().empty() || session.Result("startListener") != true) return "the core did not start";
        const auto failed = CommandOutput(CurlThroughMixed(mixed, std::string("http://") + kBehind + ":8080/who", 20));
        if (failed == "inside") return "a wrong tls-crypt key still reached the server";
        if (!session.Result("getProxies").contains("proxies"))
          return "the core stopped answering after the failed dial";
        return "";
      },
      {});
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

}  // namespace
}  // namespace openvpn_e2e
}  // namespace zelk::testing
