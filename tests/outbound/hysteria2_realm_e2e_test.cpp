// The Hysteria2 realm end to end. Our STUN query against coturn's STUN server. Then the whole
// rendezvous across network namespaces: the serving core sits behind a NAT (a namespace that
// masquerades its traffic and forwards nothing it did not see go out first), registers its
// hysteria2 inbound at a rendezvous core with the address coturn saw, and the dialing core,
// on the public side, reaches it through that rendezvous and the punched hole, and fetches a
// file that only the server's own loopback serves, whose digest then matches, and asks a DNS
// question of a resolver there over UDP; once the
// server's listener closes, its realm is gone from the rendezvous.
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/netns.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/utils/hex.h"
#include "kernel/component/dialer/dialer.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "kernel/transport/hysteria2/realm_socket.h"
#include "tests/core/core_session.h"
#include "tests/outbound/socks_udp.h"

namespace zelk::testing {
namespace {

constexpr const char* kTurnServer = "/usr/bin/turnserver";

// coturn as a plain STUN server on ip:port, with its user database in a scratch file.
std::unique_ptr<PeerProcess> StartStun(const std::string& ip, int port, const std::filesystem::path& db) {
  return std::make_unique<PeerProcess>(std::vector<std::string>{
      kTurnServer, "-n", "--stun-only", "-L", ip, "-p", std::to_string(port), "--no-cli", "--no-tls", "--no-dtls",
      "--no-stdout-log", "-b", db.string(), "--pidfile", (db.string() + ".pid")});
}

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return utils::EncodeHex(std::span<const uint8_t>(md, n));
}

// Our reflexive address as coturn reports it, asked from a socket of our own; coturn may take
// a moment to bind, so each try waits out the query's own timeout.
std::vector<std::string> AskStun(const std::string& ip, int port, std::string* ours) {
  return RunTask([&]() -> netio::Task<std::vector<std::string>> {
    auto pc = co_await dialer::ListenPacket(Context::Background(), "udp", "127.0.0.1:0", {});
    std::vector<std::string> out;
    if (!pc) co_return out;
    *ours = (*pc)->LocalAddr().String();
    hysteria2::RealmControl control(*pc, true);
    auto server = *netio::ParseAddrPort("udp", ip + ":" + std::to_string(port));
    for (int attempt = 0; attempt < 5 && out.empty(); ++attempt) {
      for (const auto& a : co_await control.Discover(Context::Background(), {server}, std::chrono::seconds(2))) {
        out.push_back(a.String());
      }
    }
    (void)(*pc)->Close();
    co_return out;
  });
}

TEST(Hysteria2RealmE2E, CoturnReportsTheAddressOurQueryCameFrom) {
  if (!HaveProgram(kTurnServer)) GTEST_SKIP() << "coturn is not installed";
  const int port = FreeLoopbackPort();
  const auto db = std::filesystem::temp_directory_path() / ("zelk-stun-" + std::to_string(::getpid()) + ".db");
  auto stun = StartStun("127.0.0.1", port, db);
  std::string ours;
  auto found = AskStun("127.0.0.1", port, &ours);
  stun.reset();
  std::filesystem::remove(db);
  std::filesystem::remove(db.string() + ".pid");
  EXPECT_EQ(found, std::vector<std::string>{ours});
}

// A rendezvous that restarts forgets every realm: the server notices its session is gone and
// registers again, so clients reach it as before. On loopback, where no NAT is in the way,
// with Salamander over the punched sockets.
TEST(Hysteria2RealmE2E, AServerRegistersAgainWhenTheRendezvousForgotIt) {
  if (!HaveProgram(kTurnServer)) GTEST_SKIP() << "coturn is not installed";
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  const int stun_port = FreeLoopbackPort();
  const auto db = std::filesystem::temp_directory_path() / ("zelk-stun-" + std::to_string(::getpid()) + ".db");
  auto stun = StartStun("127.0.0.1", stun_port, db);
  const int rv_port = FreeLoopbackPort();
  const std::string rendezvous_config = MixedPortConfig(
      FreeLoopbackPort(), "listeners:\n  - {name: rv, type: hysteria2-realm, listen: 127.0.0.1, port: " +
                              std::to_string(rv_port) + ", token: tk}\n");
  auto rendezvous = std::make_unique<CoreSession>();
  ASSERT_TRUE(StartedWithConfig(*rendezvous, rendezvous_config));
  const std::string realm_opts =
      "realm-opts: {enable: true, server-url: 'http://127.0.0.1:" + std::to_string(rv_port) +
      "', token: tk, realm-id: again, stun-servers: ['127.0.0.1:" + std::to_string(stun_port) + "']}";
  CoreSession server;
  ASSERT_TRUE(StartedWithConfig(
      server,
      MixedPortConfig(FreeLoopbackPort(), "listeners:\n  - {name: in, type: hysteria2, listen: 127.0.0.1, port: " +
                                              std::to_string(FreeLoopbackPort()) +
                                              ", users: {a: pw}, obfs: salamander, obfs-password: ob, "
                                              "certificate: '', private-key: '', " +
                                              realm_opts + "}\n")));
  CoreSession client;
  const std::string entry =
      "{name: hy, type: hysteria2, server: example.test, port: 443, password: pw, "
      "obfs: salamander, obfs-password: ob, skip-cert-verify: true, " +
      realm_opts + "}";
  const int mixed = StartWithOneProxy(client, entry);
  ASSERT_NE(mixed, 0);
  OriginServer origin("again");
  auto fetched = [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    CurlResult r;
    do {
      r = CurlThroughProxy(origin.URL(), mixed);
    } while (r.body != "again" && std::chrono::steady_clock::now() < until);
    return r.body == "again";
  };
  ASSERT_TRUE(fetched());
  // The client's connection to the server stays up across the restart; a new proxy entry
  // would reuse nothing, so the client is started again too.
  rendezvous.reset();
  rendezvous = std::make_unique<CoreSession>();
  ASSERT_TRUE(StartedWithConfig(*rendezvous, rendezvous_config));
  CoreSession second;
  const int mixed2 = StartWithOneProxy(second, entry);
  ASSERT_NE(mixed2, 0);
  // The refused event stream tells the server long before its next heartbeat (30 s) would.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  CurlResult r;
  do {
    r = CurlThroughProxy(origin.URL(), mixed2);
  } while (r.body != "again" && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(r.body, "again");
  stun.reset();
  std::filesystem::remove(db);
  std::filesystem::remove(db.string() + ".pid");
}

// The namespaces: ours (the public side: coturn, the rendezvous, the dialing core, curl) is
// 10.239.0.1; the NAT's public side 10.239.0.2, its private side 192.168.239.1; the server's
// namespace 192.168.239.2 behind it.
struct Topology {
  std::string nat, srv;
  std::vector<std::string> setup, cleanup;
};

Topology MakeTopology() {
  Topology t;
  const std::string pid = std::to_string(::getpid());
  t.nat = "zrn" + pid;
  t.srv = "zrs" + pid;
  const std::string n = "ip -n " + t.nat + " ", s = "ip -n " + t.srv + " ";
  const std::string nat_exec = "ip netns exec " + t.nat + " ";
  t.setup = {
      "ip link set lo up",
      "ip netns add " + t.nat,
      "ip netns add " + t.srv,
      "ip link add zr0 type veth peer name zr1 netns " + t.nat,
      "ip addr add 10.239.0.1/24 dev zr0",
      "ip link set zr0 up",
      n + "link set lo up",
      n + "addr add 10.239.0.2/24 dev zr1",
      n + "link set zr1 up",
      n + "link add zr2 type veth peer name zr3 netns " + t.srv,
      n + "addr add 192.168.239.1/24 dev zr2",
      n + "link set zr2 up",
      s + "link set lo up",
      s + "addr add 192.168.239.2/24 dev zr3",
      s + "link set zr3 up",
      s + "route add default via 192.168.239.1",
      nat_exec + "sysctl -qw net.ipv4.ip_forward=1",
      nat_exec + "iptables -t nat -A POSTROUTING -o zr1 -j MASQUERADE",
      // A NAT forwards inwards only what answers traffic that went out.
      nat_exec + "iptables -A FORWARD -i zr1 -o zr2 -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT",
      nat_exec + "iptables -A FORWARD -i zr1 -o zr2 -j DROP",
  };
  // The rules live in the NAT's namespace and go with it.
  t.cleanup = {"ip netns del " + t.srv, "ip netns del " + t.nat};
  return t;
}

// What a core logged since its "startLog", one line each.
std::string Logged(CoreSession& s) {
  (void)s.Result("stopLog");
  std::string out;
  for (const auto& batch : s.Pushed()) {
    for (const auto& m : batch["arguments"]) {
      if (m["type"] == "log" && out.size() < 4096) out += m["data"].value("Payload", "") + "\n";
    }
  }
  return out;
}

std::string RendezvousScenario(const Topology& t) {
  if (!HaveProgram(kTurnServer)) return "coturn is not installed";
  if (!HaveCurl()) return "curl is not installed";
  if (!dns::testing::HaveDnsmasq()) return "dnsmasq is not installed";
  const std::string token = "realm-token-1", realm = "zelk-e2e";
  const std::string body = [] {
    std::string b(1 << 20, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 2654435761u) >> 13);
    return b;
  }();
  const auto db = std::filesystem::temp_directory_path() / ("zelk-stun-" + std::to_string(::getpid()) + ".db");
  auto stun = StartStun("10.239.0.1", 3478, db);

  // The rendezvous, as its operator runs it.
  CoreSession rendezvous;
  const int rv_port = FreeLoopbackPort();
  rendezvous.WriteConfig(MixedPortConfig(
      FreeLoopbackPort(), "listeners:\n  - {name: rv, type: hysteria2-realm, listen: 10.239.0.1, port: " +
                              std::to_string(rv_port) + ", token: " + token + "}\n"));
  if (auto e = rendezvous.InitAndSetup(); !e.empty()) return "rendezvous: " + e;
  if (rendezvous.Result("startListener") != true) return "the rendezvous did not start";
  const std::string realm_opts =
      "realm-opts: {enable: true, server-url: 'http://10.239.0.1:" + std::to_string(rv_port) + "', token: " + token +
      ", realm-id: " + realm + ", stun-servers: ['10.239.0.1:3478']}";

  // The server behind the NAT, and the file only it can reach.
  auto origin = InNamedNetns(t.srv, [&body] { return std::make_unique<OriginServer>(body); });
  auto server = InNamedNetns(t.srv, [] { return std::make_unique<CoreSession>(); });
  if (!origin || !server) return "cannot start in the server's namespace";
  server->WriteConfig(
      MixedPortConfig(17890,
                      "listeners:\n  - {name: in, type: hysteria2, listen: 0.0.0.0, port: 28443, users: {a: pw}, "
                      "certificate: '', private-key: '', " +
                          realm_opts + "}\n"));
  if (auto e = server->InitAndSetup(); !e.empty()) return "server: " + e;
  if (server->Result("startListener") != true) return "the server's listeners did not start";
  (void)server->Result("startLog");

  // The client knows no address of the server's: only the realm.
  CoreSession client;
  const int mixed = StartWithOneProxy(client,
                                      "{name: hy, type: hysteria2, server: example.test, port: 443, password: pw, "
                                      "skip-cert-verify: true, " +
                                          realm_opts + "}");
  if (mixed == 0) return "the client did not start";
  (void)client.Result("startLog");
  // The server registers once STUN answered it: until then the rendezvous knows no realm.
  CurlResult r;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    r = CurlThroughProxy(origin->URL(), mixed);
  } while ((r.status != 0 || r.body.size() != body.size()) && std::chrono::steady_clock::now() < until);
  stun.reset();
  std::filesystem::remove(db);
  std::filesystem::remove(db.string() + ".pid");
  // UDP rides the same connection: a DNS question to a resolver on the server's loopback.
  auto dns = InNamedNetns(t.srv, [] {
    return std::make_unique<dns::testing::Dnsmasq>(std::vector<std::string>{"--address=/realm.test/10.9.8.7"});
  });
  if (!dns || !dns->Running()) return "dnsmasq did not start in the server's namespace";
  // A datagram may be lost like any other: a few questions.
  std::optional<std::string> answer_a;
  for (int i = 0; i < 3 && answer_a != "10.9.8.7"; ++i)
    answer_a = DnsThroughSocks(mixed, dns->Port(), "realm.test", 5000);
  const std::string server_log = Logged(*server);
  const std::string logs = "\nserver:\n" + server_log + "client:\n" + Logged(client);
  if (r.status != 0) return "curl through the realm failed with status " + std::to_string(r.status) + logs;
  if (Sha256Hex(r.body) != Sha256Hex(body)) {
    return "the file's digest differs: " + std::to_string(r.body.size()) + " bytes" + logs;
  }
  if (origin->Requests() < 1) return "the origin saw no request";
  if (answer_a != "10.9.8.7") return "a UDP question through the realm got " + answer_a.value_or("no answer") + logs;
  // It registered the address the NAT gave it, as coturn saw it.
  const std::string registered = "registered realm " + realm + " at ";
  const size_t at = server_log.find(registered);
  if (at == std::string::npos) return "the server did not log its registration" + logs;
  const std::string address =
      server_log.substr(at + registered.size(), server_log.find('\n', at) - at - registered.size());
  if (!address.starts_with("10.239.0.2:")) return "the server registered " + address + ", not the NAT's address";
  // And that address takes no handshake that no punch let in.
  CoreSession direct;
  const int direct_mixed = StartWithOneProxy(
      direct, "{name: hy, type: hysteria2, server: 10.239.0.2, port: " + address.substr(address.rfind(':') + 1) +
                  ", password: pw, skip-cert-verify: true, handshake-timeout: 2}");
  if (direct_mixed == 0) return "the direct client did not start";
  const CurlResult d = CurlThroughProxy(origin->URL(), direct_mixed);
  if (d.status == 0 && d.body == body) return "the server behind the NAT was reached without the rendezvous";

  // A configuration without the listener closes it, which deregisters the realm: a connect is
  // then refused at once instead of waiting for the server's answer.
  server->WriteConfig(MixedPortConfig(17890));
  if (auto e = server->Result("setupConfig", nlohmann::json::object()); e != "") return "server reload: " + e.dump();
  const std::string connect = "-o /dev/null -w '%{http_code}' -X POST -H 'Authorization: Bearer " + token +
                              "' -d '{\"addresses\":[\"10.239.0.1:9\"],\"nonce\":\"" + std::string(32, 'a') +
                              "\",\"obfs\":\"" + std::string(64, 'b') +
                              "\"}' 'http://10.239.0.1:" + std::to_string(rv_port) + "/v1/" + realm + "/connect'";
  std::string answer;
  const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    answer = RunCurl(connect).body;
  } while (answer != "404" && std::chrono::steady_clock::now() < gone_by);
  if (answer != "404") return "the rendezvous still answers connects to the realm: " + answer;
  return "";
}

TEST(Hysteria2RealmE2E, AClientReachesAServerBehindNatThroughTheRendezvous) {
  const Topology t = MakeTopology();
  auto r = RunInNetns(
      t.setup, [&t](const Runner&) { return RendezvousScenario(t); }, t.cleanup);
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

}  // namespace
}  // namespace zelk::testing
