// Our protocol inbounds against the peers' own servers, behind the same client program, in
// one run (see client_compare.h for what is measured; here the measured process is the
// server, and the client's CPU is shown beside it):
//   ours:  driver -> client (v2ray, or ss-local) -> the real core's typed listener -> target
//   peer:  driver -> the same client program -> v2ray's server (or ss-server, trojan-gfw) -> target
// VMess runs over TCP and over mKCP; Trojan over TLS with trojan-gfw as the client of both. The
// core relays DIRECT. Run from the optimised build:
//   build/bench/inbound_bench [--kinds vmess,mkcp,shadowsocks,trojan] [options of client_compare.h]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_core.h"
#include "bench/client_compare.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/component/ca/keypair.h"
#include "kernel/transport/vmess/codec/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace vt = zelk::vmess::codec::testing;

constexpr const char* kSsLocal = "/usr/bin/ss-local";
constexpr const char* kSsServer = "/usr/bin/ss-server";
constexpr const char* kTrojan = "/usr/bin/trojan";

// The real core with one typed listener on `port`, everything DIRECT; a listener on UDP alone
// (`tcp` false) is taken as open once the core has started it.
class Core {
 public:
  Core(const std::string& listener, int port, bool tcp = true)
      : core_(zelk::bench::BenchCoreHead("direct") + "listeners:\n  - " + listener + "\nrules:\n  - MATCH,DIRECT\n",
              tcp ? std::vector<int>{port} : std::vector<int>{}) {}
  pid_t Pid() const { return core_.Pid(); }

 private:
  zelk::bench::BenchCore core_;
};

// `stream`: the outbound's stream settings, empty for plain TCP.
std::string V2rayVmessClient(int door, int server, int target, const std::string& stream = "") {
  return R"({"log":{"loglevel":"none"},"inbounds":[)" + zelk::bench::DokodemoDoor(door, target) +
         R"(],"outbounds":[{"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
         std::to_string(server) + R"(,"users":[{"id":")" + vt::kUserID +
         R"(","alterId":0,"security":"aes-128-gcm"}]}]})" + (stream.empty() ? "" : R"(,"streamSettings":)" + stream) +
         "}]}";
}

// Both servers and both clients take the same mKCP settings: capacities well above what the
// loopback carries, so that the windows do not decide the figure.
constexpr const char* kKCPStream =
    R"({"network":"kcp","kcpSettings":{"tti":10,"uplinkCapacity":1000,"downlinkCapacity":1000,"header":{"type":"none"}}})";

// plan.clients processes of one kind of client in front of one server: the path's entry for
// the driver, with `server` as the measured process and the clients as its far side.
template <typename Client>
struct Clients {
  std::vector<std::unique_ptr<Client>> processes;
  zelk::bench::ClientEntry Entry(std::string label, bool socks, pid_t server) const {
    zelk::bench::ClientEntry e{std::move(label), ports.front(), socks, server, {}, {}};
    for (auto& p : processes) e.others.push_back(p->Pid());
    e.more_ports.assign(ports.begin() + 1, ports.end());
    return e;
  }
  std::vector<int> ports;
};

// v2ray clients sending to 127.0.0.1:server with `stream` settings.
Clients<vt::V2rayPeer> V2rayClients(const zelk::bench::Bench& bench, int server, const std::string& stream = "") {
  Clients<vt::V2rayPeer> c;
  for (int i = 0; i < bench.plan.clients; ++i) {
    const int door = zelk::testing::FreeLoopbackPort();
    c.processes.push_back(
        std::make_unique<vt::V2rayPeer>(V2rayVmessClient(door, server, bench.target_port, stream), std::vector{door}));
    if (!c.processes.back()->Ready()) throw std::runtime_error("v2ray did not start");
    c.ports.push_back(door);
  }
  return c;
}

// plan.clients processes of a client program that takes its traffic on a port of its own
// (argv(port, to) sends it to 127.0.0.1:to), each ready once that port accepts.
template <typename Argv>
Clients<zelk::testing::PeerProcess> ListeningClients(const zelk::bench::Bench& bench, int to, const std::string& what,
                                                     Argv argv) {
  Clients<zelk::testing::PeerProcess> c;
  for (int i = 0; i < bench.plan.clients; ++i) {
    const int listen = zelk::testing::FreeLoopbackPort();
    c.processes.push_back(std::make_unique<zelk::testing::PeerProcess>(argv(listen, to)));
    if (!zelk::testing::WaitTcpListening(listen)) throw std::runtime_error(what + " did not start");
    c.ports.push_back(listen);
  }
  return c;
}

void VMessOverMKCP(const zelk::bench::Bench& bench) {
  const int ours_port = zelk::testing::FreeLoopbackPort(), peer_port = zelk::testing::FreeLoopbackPort();
  Core core(fmt::format("{{name: vm, type: vmess, listen: 127.0.0.1, port: {}, users: [{{username: u, uuid: {}, "
                        "alterId: 0}}], mkcp-config: {{enable: true, tti: 10, uplink-capacity: 1000, "
                        "downlink-capacity: 1000}}}}",
                        ours_port, vt::kUserID),
            ours_port, false);
  vt::V2rayPeer server(R"({"log":{"loglevel":"none"},"inbounds":[)" + vt::V2rayVmessInbound(peer_port, 0, kKCPStream) +
                           R"(],"outbounds":[{"protocol":"freedom"}]})",
                       {});
  auto ours = V2rayClients(bench, ours_port, kKCPStream);
  auto peer = V2rayClients(bench, peer_port, kKCPStream);
  zelk::bench::CompareServers(bench, "VMess aes-128-gcm over mKCP, v2ray as the client",
                              ours.Entry("our vmess listener over mKCP", false, core.Pid()),
                              peer.Entry("v2ray's VMess server over mKCP", false, server.Pid()));
}

void VMess(const zelk::bench::Bench& bench) {
  const int ours_port = zelk::testing::FreeLoopbackPort(), peer_port = zelk::testing::FreeLoopbackPort();
  Core core(fmt::format("{{name: vm, type: vmess, listen: 127.0.0.1, port: {}, users: [{{username: u, uuid: {}, "
                        "alterId: 0}}]}}",
                        ours_port, vt::kUserID),
            ours_port);
  vt::V2rayPeer server(R"({"log":{"loglevel":"none"},"inbounds":[)" + vt::V2rayVmessInbound(peer_port, 0) +
                           R"(],"outbounds":[{"protocol":"freedom"}]})",
                       {peer_port});
  if (!server.Ready()) throw std::runtime_error("v2ray did not start");
  auto ours = V2rayClients(bench, ours_port);
  auto peer = V2rayClients(bench, peer_port);
  zelk::bench::CompareServers(bench, "VMess aes-128-gcm over TCP, v2ray as the client",
                              ours.Entry("our vmess listener", false, core.Pid()),
                              peer.Entry("v2ray's VMess server", false, server.Pid()));
}

void Shadowsocks(const zelk::bench::Bench& bench) {
  const int ours_port = zelk::testing::FreeLoopbackPort(), peer_port = zelk::testing::FreeLoopbackPort();
  Core core(fmt::format("{{name: ss, type: shadowsocks, listen: 127.0.0.1, port: {}, cipher: aes-128-gcm, "
                        "password: bench-pass, udp: false}}",
                        ours_port),
            ours_port);
  zelk::testing::PeerProcess server(
      {kSsServer, "-s", "127.0.0.1", "-p", std::to_string(peer_port), "-k", "bench-pass", "-m", "aes-128-gcm"});
  auto local = [](int listen, int to) {
    return std::vector<std::string>{kSsLocal,
                                    "-s",
                                    "127.0.0.1",
                                    "-p",
                                    std::to_string(to),
                                    "-b",
                                    "127.0.0.1",
                                    "-l",
                                    std::to_string(listen),
                                    "-k",
                                    "bench-pass",
                                    "-m",
                                    "aes-128-gcm"};
  };
  if (!zelk::testing::WaitTcpListening(peer_port)) throw std::runtime_error("ss-server did not start");
  auto ours = ListeningClients(bench, ours_port, "ss-local", local);
  auto peer = ListeningClients(bench, peer_port, "ss-local", local);
  zelk::bench::CompareServers(bench, "Shadowsocks aes-128-gcm, ss-local as the client",
                              ours.Entry("our shadowsocks listener", true, core.Pid()),
                              peer.Entry("ss-server", true, server.Pid()));
}

// A trojan-gfw configuration file in dir: the client (`to` set: SOCKS on port, to 127.0.0.1:to)
// or the server (on port, its certificate and key written beside it).
std::string TrojanGfwConfig(const fs::path& dir, int port, int to, const zelk::ca::RandomKeyPair& pair) {
  const auto file = dir / fmt::format("trojan-{}.json", port);
  std::string common =
      fmt::format(R"("local_addr":"127.0.0.1","local_port":{},"password":["bench-pass"],"log_level":5,)", port);
  if (to != 0) {
    std::ofstream(file)
        << R"({"run_type":"client",)" << common << R"("remote_addr":"127.0.0.1","remote_port":)" << to
        << R"(,"ssl":{"verify":false,"verify_hostname":false,"sni":"inbound.bench","alpn":["http/1.1"]}})";
  } else {
    std::ofstream(dir / "cert.pem") << pair.CertPEM;
    std::ofstream(dir / "key.pem") << pair.KeyPEM;
    // Connections without the password go to a closed port.
    std::ofstream(file) << R"({"run_type":"server",)" << common << R"("remote_addr":"127.0.0.1","remote_port":9,)"
                        << R"("ssl":{"cert":")" << (dir / "cert.pem").string() << R"(","key":")"
                        << (dir / "key.pem").string() << R"(","alpn":["http/1.1"]}})";
  }
  return file.string();
}

std::string Indented(const std::string& pem) {
  std::string out;
  for (size_t at = 0; at < pem.size();) {
    size_t end = pem.find('\n', at);
    if (end == std::string::npos) end = pem.size();
    out += "      " + pem.substr(at, end - at) + "\n";
    at = end + 1;
  }
  return out;
}

void Trojan(const zelk::bench::Bench& bench) {
  auto pair = zelk::ca::NewRandomTLSKeyPair("p256");
  if (!pair) throw std::runtime_error("no key pair: " + pair.error().Message());
  const fs::path dir = fs::temp_directory_path() / fmt::format("inbound-bench-trojan-{}", ::getpid());
  fs::create_directories(dir);
  const int ours_port = zelk::testing::FreeLoopbackPort(), peer_port = zelk::testing::FreeLoopbackPort();
  // A block mapping, for the certificate's block scalars; the core's entry starts at "  - ".
  Core core(fmt::format("name: t\n    type: trojan\n    listen: 127.0.0.1\n    port: {}\n"
                        "    users: [{{username: u, password: bench-pass}}]\n    certificate: "
                        "|\n{}    private-key: |\n{}",
                        ours_port, Indented(pair->CertPEM), Indented(pair->KeyPEM)),
            ours_port);
  zelk::testing::PeerProcess server({kTrojan, "-c", TrojanGfwConfig(dir, peer_port, 0, *pair)});
  if (!zelk::testing::WaitTcpListening(peer_port)) throw std::runtime_error("trojan-gfw's server did not start");
  auto client = [&](int listen, int to) {
    return std::vector<std::string>{kTrojan, "-c", TrojanGfwConfig(dir, listen, to, *pair)};
  };
  auto ours = ListeningClients(bench, ours_port, "trojan-gfw's client", client);
  auto peer = ListeningClients(bench, peer_port, "trojan-gfw's client", client);
  zelk::bench::CompareServers(bench, "Trojan over TLS, trojan-gfw as the client",
                              ours.Entry("our trojan listener", true, core.Pid()),
                              peer.Entry("trojan-gfw's server", true, server.Pid()));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Takes --kinds a,b out of the arguments: the comparisons to run, all when absent.
std::vector<std::string> TakeKinds(int& argc, char** argv) {
  std::vector<std::string> kinds;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != "--kinds") continue;
    std::string list = argv[i + 1];
    for (size_t at = 0; at <= list.size();) {
      size_t end = std::min(list.find(',', at), list.size());
      if (end > at) kinds.push_back(list.substr(at, end - at));
      at = end + 1;
    }
    for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
    argc -= 2;
    break;
  }
  return kinds;
}

}  // namespace

int main(int argc, char** argv) {
  const auto kinds = TakeKinds(argc, argv);
  auto wanted = [&](const std::string& kind) { return kinds.empty() || std::ranges::find(kinds, kind) != kinds.end(); };
  zelk::bench::Bench bench;
  if (int status = zelk::bench::StartBench(argc, argv, bench); status >= 0) return status;
  try {
    if (zelk::testing::HaveProgram(vt::kV2ray)) {
      if (wanted("vmess")) VMess(bench);
      if (wanted("mkcp")) VMessOverMKCP(bench);
    } else {
      std::fprintf(stderr, "skipping VMess: needs %s\n", vt::kV2ray);
    }
    if (!wanted("shadowsocks")) {
    } else if (zelk::testing::HaveProgram(kSsServer) && zelk::testing::HaveProgram(kSsLocal)) {
      Shadowsocks(bench);
    } else {
      std::fprintf(stderr, "skipping Shadowsocks: needs shadowsocks-libev\n");
    }
    if (!wanted("trojan")) {
    } else if (zelk::testing::HaveProgram(kTrojan)) {
      Trojan(bench);
    } else {
      std::fprintf(stderr, "skipping Trojan: needs trojan\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
