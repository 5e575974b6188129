// The real core as a client against v2ray's own client, for VMess over TCP, VLESS over TLS and
// Trojan over TLS, both in front of the same server: the real core's typed listeners, which
// carry more than either client, so that the ratio is the clients' (the server's cores are
// printed beside it). See client_compare.h for what is measured.
//   ours:  driver -> the real core (tunnel listener, the protocol's proxy) -> server core -> target
//   v2ray: driver -> v2ray client (dokodemo-door inbound, the protocol's outbound) -> server core
//   -> target
// Before the tables, the resident set of each client started with an empty configuration.
// With --baseline-core PATH, each protocol's table is followed by one of this tree's core
// against that build of it (a change measured beside its baseline in the same run).
// With --baseline-server PATH, each protocol's tables are followed by one of this tree's server
// against that build as the server, each behind a client of this tree (a change of the server
// inbounds' data path measured beside its baseline in the same run).
// With --v2ray-server, v2ray's own server stands in for ours; with --only TEXT, only the
// protocols whose title holds TEXT ("VMess", "VLESS", "Trojan") run. From the optimised build:
// build/bench/client_path_bench [--baseline-core PATH] [--baseline-server PATH] [--v2ray-server]
// [--only TEXT] [options of client_compare.h]. For figures of the clients alone, give them cores of their own with
// --measured-cpus (client_compare.h), so that neither the server nor the driver is the limit.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_core.h"
#include "bench/client_compare.h"
#include "bench/proc_usage.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/vmess/codec/test_support.h"

namespace {

namespace vt = zelk::vmess::codec::testing;
using zelk::bench::BenchCore;
using zelk::bench::BenchCoreHead;

constexpr const char* kPassword = "bench-trojan-password";

struct Protocol {
  std::string title;
  std::string our_entry;       // our proxy entry, without its server and port
  std::string v2ray_outbound;  // v2ray's outbound, with {port} for the server's
  int server_port = 0;
};

// v2ray's TLS client settings for our test certificate.
constexpr const char* kV2rayTLS =
    R"("streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"example.test","allowInsecure":true}})";

std::vector<Protocol> Protocols() {
  const std::string uuid = vt::kUserID;
  return {
      {"VMess aes-128-gcm over TCP", "type: vmess, uuid: " + uuid + ", alterId: 0, cipher: aes-128-gcm",
       R"({"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":{port},"users":[{"id":")" + uuid +
           R"(","alterId":0,"security":"aes-128-gcm"}]}]}})"},
      {"VLESS over TLS", "type: vless, uuid: " + uuid + ", tls: true, servername: example.test, skip-cert-verify: true",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":{port},"users":[{"id":")" + uuid +
           R"(","encryption":"none"}]}]},)" + std::string(kV2rayTLS) + "}"},
      {"Trojan over TLS",
       std::string("type: trojan, password: ") + kPassword + ", sni: example.test, skip-cert-verify: true",
       R"({"protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1","port":{port},"password":")" +
           std::string(kPassword) + R"("}]},)" + kV2rayTLS + "}"},
  };
}

// A PEM text as a YAML block scalar under a key of a listener entry.
std::string PemField(const std::string& key, const std::string& pem) {
  std::string out = "    " + key + ": |\n";
  size_t at = 0;
  while (at < pem.size()) {
    size_t end = pem.find('\n', at);
    if (end == std::string::npos) end = pem.size();
    out += "      " + pem.substr(at, end - at) + "\n";
    at = end + 1;
  }
  return out;
}

// The server: one core with the three protocols' listeners, each relaying DIRECT. The
// certificate goes in as text: the core reads files only from its own directories.
std::string ServerConfig(const std::vector<Protocol>& protocols, const std::string& cert, const std::string& key) {
  const std::string tls = PemField("certificate", cert) + PemField("private-key", key);
  return BenchCoreHead("direct") + "listeners:\n" +
         fmt::format(
             "  - {{name: vm, type: vmess, listen: 127.0.0.1, port: {}, users: [{{username: u, "
             "uuid: {}, "
             "alterId: 0}}]}}\n",
             protocols[0].server_port, vt::kUserID) +
         fmt::format(
             "  - name: vl\n    type: vless\n    listen: 127.0.0.1\n    port: {}\n"
             "    users: [{{username: u, uuid: {}}}]\n",
             protocols[1].server_port, vt::kUserID) +
         tls +
         fmt::format(
             "  - name: tr\n    type: trojan\n    listen: 127.0.0.1\n    port: {}\n"
             "    users: [{{username: u, password: {}}}]\n",
             protocols[2].server_port, kPassword) +
         tls + "rules:\n  - MATCH,DIRECT\n";
}

// Our client: a tunnel listener on `port` to the target, through the protocol's proxy at
// server_port (the protocol's own when 0).
std::string ClientConfig(const Protocol& p, int port, int target, int server_port = 0) {
  return BenchCoreHead() + "proxies:\n" +
         fmt::format("  - {{name: bench, server: 127.0.0.1, port: {}, {}}}\n",
                     server_port ? server_port : p.server_port, p.our_entry) +
         "listeners:\n" +
         fmt::format(
             "  - {{name: in, type: tunnel, listen: 127.0.0.1, port: {}, network: [tcp], target: "
             "127.0.0.1:{}, proxy: bench}}\n",
             port, target) +
         "rules:\n  - MATCH,bench\n";
}

// v2ray as the server instead (--v2ray-server): the same three inbounds, relaying by freedom. Its
// goroutines carry one stream on more than one core, where our server's one stream is one
// thread's: the server for single-stream rows that our server would bound.
std::string V2rayServerConfig(const std::vector<Protocol>& protocols, const std::string& cert, const std::string& key) {
  const std::string tls = R"(,"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"certificates":[{)"
                          R"("certificateFile":")" +
                          cert + R"(","keyFile":")" + key + R"("}]}}})";
  auto head = [](int port, const char* protocol) {
    return R"({"listen":"127.0.0.1","port":)" + std::to_string(port) + R"(,"protocol":")" + protocol +
           R"(","settings":)";
  };
  return R"({"log":{"loglevel":"none"},"inbounds":[)" + vt::V2rayVmessInbound(protocols[0].server_port, 0) + "," +
         head(protocols[1].server_port, "vless") + R"({"clients":[{"id":")" + vt::kUserID +
         R"("}],"decryption":"none"})" + tls + "," + head(protocols[2].server_port, "trojan") +
         R"({"clients":[{"password":")" + kPassword + R"("}]})" + tls + R"(],"outbounds":[{"protocol":"freedom"}]})";
}

std::string V2rayClientConfig(const Protocol& p, int door, int target) {
  std::string outbound = p.v2ray_outbound;
  outbound.replace(outbound.find("{port}"), 6, std::to_string(p.server_port));
  return R"({"log":{"loglevel":"none"},"inbounds":[)" + zelk::bench::DokodemoDoor(door, target) + R"(],"outbounds":[)" +
         outbound + "]}";
}

// Each client with nothing configured, once it has settled: what a client costs before any traffic.
void StartMemory() {
  // The "rules:" key tells the core's reader the file is a plain configuration.
  BenchCore core(BenchCoreHead() + "rules: []\n", {});
  vt::V2rayPeer v2ray(R"({"log":{"loglevel":"none"}})", {});
  if (!v2ray.Ready()) throw std::runtime_error("v2ray did not start");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto line = [](const char* who, pid_t pid) {
    std::printf("%-14s VmRSS %7.1f MiB  RssAnon %7.1f MiB  RssFile %7.1f MiB  Pss %7.1f MiB\n", who,
                zelk::bench::StatusKiB(pid, "VmRSS:") / 1024, zelk::bench::StatusKiB(pid, "RssAnon:") / 1024,
                zelk::bench::StatusKiB(pid, "RssFile:") / 1024, zelk::bench::ProportionalKiB(pid) / 1024);
  };
  std::printf("\n== resident set at start, empty configuration ==\n");
  line("our core", core.Pid());
  line("v2ray client", v2ray.Pid());
  const double ours = zelk::bench::ResidentKiB(core.Pid()), peer = zelk::bench::ResidentKiB(v2ray.Pid());
  std::printf("ratio ours / v2ray %.2fx\n", peer > 0 ? ours / peer : 0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Our own option comes out before the shared ones are read.
  std::string baseline, baseline_server, only;
  bool v2ray_server = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "--baseline-core" && i + 1 < argc) {
      baseline = argv[++i];
    } else if (std::string(argv[i]) == "--baseline-server" && i + 1 < argc) {
      baseline_server = argv[++i];
    } else if (std::string(argv[i]) == "--v2ray-server") {
      v2ray_server = true;
    } else if (std::string(argv[i]) == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      args.push_back(argv[i]);
    }
  }
  zelk::bench::Bench bench;
  if (int status = zelk::bench::StartBench(int(args.size()), args.data(), bench); status >= 0) return status;
  if (!zelk::testing::HaveProgram(vt::kV2ray)) {
    std::fprintf(stderr, "needs %s\n", vt::kV2ray);
    return 1;
  }
  try {
    if (only.empty()) StartMemory();
    zelk::tls::testing::TestPki pki;
    const auto& leaf = pki.Leaf("P-256");
    auto protocols = Protocols();
    std::vector<int> server_ports;
    for (auto& p : protocols) server_ports.push_back(p.server_port = zelk::testing::FreeLoopbackPort());
    std::unique_ptr<BenchCore> our_server;
    std::unique_ptr<vt::V2rayPeer> v2ray_server_process;
    pid_t server_pid = -1;
    std::string server_name = "our server core";
    if (v2ray_server) {
      auto [cert, key] = pki.Files(leaf, "v2ray-server");
      v2ray_server_process = std::make_unique<vt::V2rayPeer>(V2rayServerConfig(protocols, cert, key), server_ports);
      if (!v2ray_server_process->Ready()) throw std::runtime_error("v2ray's server did not start");
      server_pid = v2ray_server_process->Pid();
      server_name = "v2ray's server";
    } else {
      our_server = std::make_unique<BenchCore>(
          ServerConfig(protocols, leaf.CertPEM() + pki.CA().CertPEM(), leaf.KeyPEM()), server_ports);
      server_pid = our_server->Pid();
    }
    // Each protocol's servers against the baseline: the baseline's, and one of this build
    // beside it, both started for that table alone (a server that has carried other tables and
    // their memory runs keeps a heap of its own history, which the next table's connections
    // partly reuse: after the VMess table, the same program measured 1.05-1.13x of itself per
    // 1,000 TLS connections): the same listeners, on ports of their own.
    auto start_server = [&](std::vector<Protocol>& on, const std::string& program) {
      std::vector<int> ports;
      for (auto& p : on) ports.push_back(p.server_port = zelk::testing::FreeLoopbackPort());
      return std::make_unique<BenchCore>(ServerConfig(on, leaf.CertPEM() + pki.CA().CertPEM(), leaf.KeyPEM()), ports,
                                         program);
    };
    for (size_t index = 0; index < protocols.size(); ++index) {
      const Protocol& p = protocols[index];
      if (!only.empty() && p.title.find(only) == std::string::npos) continue;
      const int ours_port = zelk::testing::FreeLoopbackPort(), door = zelk::testing::FreeLoopbackPort();
      // Each client sizes itself by the CPUs it is measured on, as on a machine of that many.
      std::optional<zelk::bench::StartOnMeasured> on_measured(bench.plan);
      BenchCore ours(ClientConfig(p, ours_port, bench.target_port), {ours_port});
      vt::V2rayPeer v2ray(V2rayClientConfig(p, door, bench.target_port), {door});
      if (!v2ray.Ready()) throw std::runtime_error("v2ray did not start");
      // Against the baseline, a core of this build that has not been through the memory run
      // above, so that both start as fresh.
      std::unique_ptr<BenchCore> fresh, base;
      const int fresh_port = zelk::testing::FreeLoopbackPort(), base_port = zelk::testing::FreeLoopbackPort();
      if (!baseline.empty()) {
        fresh =
            std::make_unique<BenchCore>(ClientConfig(p, fresh_port, bench.target_port), std::vector<int>{fresh_port});
        base = std::make_unique<BenchCore>(ClientConfig(p, base_port, bench.target_port), std::vector<int>{base_port},
                                           baseline);
      }
      on_measured.reset();
      zelk::bench::CompareClients(bench, p.title + " through " + server_name,
                                  {"the core", ours_port, false, ours.Pid()},
                                  {"v2ray client", door, false, v2ray.Pid()}, {server_pid});
      if (base) {
        zelk::bench::CompareClients(bench, p.title + ", this build against the baseline",
                                    {"the core", fresh_port, false, fresh->Pid()},
                                    {"baseline " + baseline, base_port, false, base->Pid()}, {server_pid});
      }
      if (baseline_server.empty() || !our_server) continue;
      std::vector<Protocol> base_protocols = protocols, fresh_protocols = protocols;
      const auto base_server = start_server(base_protocols, baseline_server);
      const auto fresh_server = start_server(fresh_protocols, "");
      // Two clients of this tree, one in front of each server, started alike.
      const int to_ours = zelk::testing::FreeLoopbackPort(), to_base = zelk::testing::FreeLoopbackPort();
      BenchCore before_ours(ClientConfig(p, to_ours, bench.target_port, fresh_protocols[index].server_port), {to_ours});
      BenchCore before_base(ClientConfig(p, to_base, bench.target_port, base_protocols[index].server_port), {to_base});
      zelk::bench::CompareServers(
          bench, p.title + ", this build's server against the baseline's",
          {"our server", to_ours, false, fresh_server->Pid(), {before_ours.Pid()}},
          {"baseline " + baseline_server, to_base, false, base_server->Pid(), {before_base.Pid()}});
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
