// The resident set of the core started with an empty configuration and left idle, beside
// another build of it (--baseline-core PATH, or ZELK_BASELINE_CORE) and v2ray's client with an
// empty configuration, in alternating rounds of the same run: resident, private (pages no other
// process maps) and anonymous KiB and threads, medians of the rounds. --mappings prints the core's largest
// mappings of the last round.
//
// A second table sets each client with a Trojan over TLS proxy (verifying the server's chain) and
// a mixed listener, downloads through it once and reads it again once it has settled: what a
// configured client holds; its peak column is the largest resident set of the process's life,
// the download's. The server is one core, the origin sends from memory.
//
// --record-order FILE writes the functions the core runs while it starts (the linker's symbol
// order file, core/main/start-order.txt): the core runs once under callgrind, and every
// function of its own executable that ran is listed by its symbol name, most run first; then a
// second core runs under callgrind with the TLS proxy and makes one download, a third with DIRECT
// makes one as SOCKS5 and one as HTTP CONNECT, and the functions of those runs that the start did
// not run follow, under a comment line.
//
// Run from the optimised build: build/bench/start_memory_bench [--rounds N] [--baseline-core PATH]
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_core.h"
#include "bench/plain_socket.h"
#include "bench/proc_usage.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/vmess/codec/test_support.h"

namespace {

namespace vt = zelk::vmess::codec::testing;
using zelk::bench::BenchCore;
using zelk::bench::BenchCoreHead;

// The "rules:" key tells the core's reader the file is a plain configuration.
std::string EmptyConfig() { return BenchCoreHead() + "rules: []\n"; }

// What a client holds once it has settled with nothing to do.
constexpr auto kSettle = std::chrono::seconds(2);

struct Figures {
  double rss = 0, priv = 0, anon = 0, threads = 0;
  double peak = 0;  // the largest resident set of the process's life (VmHWM), the download's included
};

// Sums of the smaps_rollup lines of a process, in KiB.
Figures Read(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Figures f;
  for (std::string line; std::getline(in, line);) {
    auto field = [&](const char* key) { return line.rfind(key, 0) == 0 ? std::stod(line.substr(strlen(key))) : 0.0; };
    f.rss += field("Rss:");
    f.priv += field("Private_Clean:") + field("Private_Dirty:");
    f.anon += field("Anonymous:");
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) f.threads = std::stod(line.substr(8));
    if (line.rfind("VmHWM:", 0) == 0) f.peak = std::stod(line.substr(6));
  }
  return f;
}

// A process's mappings summed by file (anonymous ones as "[anon]"), largest resident first.
void PrintMappings(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, std::pair<double, double>> by;  // name -> rss, private
  std::string name;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first.find('-') != std::string::npos && first.back() != ':') {
      std::string perms, offset, dev, inode, path;
      words >> perms >> offset >> dev >> inode >> path;
      name = path.empty() ? "[anon]" : std::filesystem::path(path).filename().string();
      continue;
    }
    double kib = 0;
    words >> kib;
    if (first == "Rss:") by[name].first += kib;
    if (first == "Private_Clean:" || first == "Private_Dirty:") by[name].second += kib;
  }
  std::vector<std::pair<std::string, std::pair<double, double>>> rows(by.begin(), by.end());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  std::printf("  %-32s %9s %9s\n", "mapping", "rss KiB", "priv KiB");
  for (size_t i = 0; i < rows.size() && i < 24; ++i) {
    std::printf("  %-32s %9.0f %9.0f\n", rows[i].first.c_str(), rows[i].second.first, rows[i].second.second);
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Leg {
  std::string name;
  std::vector<Figures> rounds;
  double Med(double Figures::*m) const {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(r.*m);
    return Median(v);
  }
};

Figures CoreRound(const std::string& binary, bool mappings) {
  BenchCore core(EmptyConfig(), {}, binary);
  std::this_thread::sleep_for(kSettle);
  Figures f = Read(core.Pid());
  if (mappings) PrintMappings(core.Pid());
  return f;
}

Figures V2rayRound() {
  vt::V2rayPeer v2ray(R"({"log":{"loglevel":"none"}})", {});
  if (!v2ray.Ready()) throw std::runtime_error("v2ray did not start");
  std::this_thread::sleep_for(kSettle);
  return Read(v2ray.Pid());
}

// The TLS table's peers: a server core with one Trojan over TLS listener relaying DIRECT, and an
// origin that answers each connection's request line with `bytes` from memory and closes it. The clients verify the
// server's chain against the scene's CA, named to them by SSL_CERT_FILE.
constexpr const char* kTrojanPassword = "start-memory-trojan";
constexpr size_t kDownloadBytes = 64u << 20;

class ClientScene {
 public:
  ClientScene()
      : leaf_(pki_.Leaf("P-256")),
        server_port_(zelk::testing::FreeLoopbackPort()),
        origin_fd_(zelk::bench::ListenLoopback(origin_port_)) {
    if (origin_fd_ < 0) throw std::runtime_error("the origin did not listen");
    ::setenv("SSL_CERT_FILE", (pki_.Dir() / "ca.pem").c_str(), 1);
    // The server runs a copy of the core: the pages it maps of the measured core's file would
    // count in that client's resident set (a fault maps the cached pages around it), not in a
    // baseline's.
    const auto server_binary = pki_.Dir() / "server-core";
    std::filesystem::copy_file(ZELK_CORE_BINARY, server_binary);
    server_ = std::make_unique<BenchCore>(ServerConfig(), std::vector<int>{server_port_}, server_binary.string());
    origin_ = std::thread([this] { Serve(); });
  }
  ~ClientScene() {
    ::shutdown(origin_fd_, SHUT_RDWR);  // wakes the accept
    origin_.join();
    ::close(origin_fd_);
    ::unsetenv("SSL_CERT_FILE");
  }
  ClientScene(const ClientScene&) = delete;
  ClientScene& operator=(const ClientScene&) = delete;

  // Our client: the proxy, a mixed listener on `port`, every connection through the proxy.
  std::string ClientConfig(int port) const {
    return BenchCoreHead() + fmt::format("mixed-port: {}\n", port) + "proxies:\n" +
           fmt::format(
               "  - {{name: tls, type: trojan, server: 127.0.0.1, port: {}, password: {}, sni: example.test}}\n",
               server_port_, kTrojanPassword) +
           "rules:\n  - MATCH,tls\n";
  }
  std::string V2rayConfig(int port) const {
    return fmt::format(
        R"({{"log":{{"loglevel":"none"}},"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"socks",)"
        R"("settings":{{"auth":"noauth"}}}}],"outbounds":[{{"protocol":"trojan","settings":{{"servers":[{{)"
        R"("address":"127.0.0.1","port":{},"password":"{}"}}]}},"streamSettings":{{"network":"tcp",)"
        R"("security":"tls","tlsSettings":{{"serverName":"example.test","allowInsecure":true}}}}}}]}})",
        port, server_port_, kTrojanPassword);
  }
  // Our client with nothing but DIRECT behind its mixed listener.
  static std::string DirectConfig(int port) {
    return BenchCoreHead() + fmt::format("mixed-port: {}\n", port) + "rules:\n  - MATCH,DIRECT\n";
  }
  // One download of `bytes` through the proxy port as SOCKS5 (else HTTP CONNECT); throws unless
  // every byte arrived.
  void Download(int proxy_port, size_t bytes, bool socks5 = true) {
    bytes_ = bytes;
    const int fd = zelk::bench::DialLoopback(static_cast<uint16_t>(proxy_port));
    if (fd < 0 || !(socks5 ? zelk::bench::Socks5Connect(fd, origin_port_) : HttpConnect(fd))) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("the proxy request through the client failed");
    }
    // The request goes first: v2ray's Trojan client sends its header with the first bytes.
    if (!zelk::bench::SendAll(fd, "GET\n", 4)) throw std::runtime_error("the request was not sent");
    std::vector<char> buf(256 * 1024);
    size_t got = 0;
    for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) got += static_cast<size_t>(n);
    ::close(fd);
    if (got != bytes) throw std::runtime_error(fmt::format("the download ended after {} of {} bytes", got, bytes));
  }

 private:
  bool HttpConnect(int fd) const {
    const std::string request =
        fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", origin_port_);
    if (!zelk::bench::SendAll(fd, request.data(), request.size())) return false;
    std::string head;
    for (char c; head.find("\r\n\r\n") == std::string::npos;) {
      if (::recv(fd, &c, 1, 0) != 1) return false;
      head += c;
    }
    return head.find(" 200") != std::string::npos;
  }
  std::string ServerConfig() const {
    auto pem = [](const std::string& key, const std::string& text) {
      std::string out = "    " + key + ": |\n";
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) out += "      " + line + "\n";
      return out;
    };
    return BenchCoreHead("direct") + "listeners:\n" +
           fmt::format(
               "  - name: tr\n    type: trojan\n    listen: 127.0.0.1\n    port: {}\n"
               "    users: [{{username: u, password: {}}}]\n",
               server_port_, kTrojanPassword) +
           pem("certificate", leaf_.CertPEM() + pki_.CA().CertPEM()) + pem("private-key", leaf_.KeyPEM()) +
           "rules:\n  - MATCH,DIRECT\n";
  }
  void Serve() {
    const std::vector<char> chunk(256 * 1024, 'z');
    for (int c; (c = ::accept(origin_fd_, nullptr, nullptr)) >= 0;) {
      char request[4];
      if (!zelk::bench::RecvN(c, request, sizeof request)) {
        ::close(c);
        continue;
      }
      for (size_t left = bytes_; left > 0;) {
        const size_t n = std::min(left, chunk.size());
        if (!zelk::bench::SendAll(c, chunk.data(), n)) break;
        left -= n;
      }
      ::close(c);
    }
  }

  zelk::tls::testing::TestPki pki_;
  const zelk::tls::testing::TestCert& leaf_;
  int server_port_;
  uint16_t origin_port_ = 0;
  int origin_fd_;
  std::atomic<size_t> bytes_{0};
  std::unique_ptr<BenchCore> server_;
  std::thread origin_;
};

Figures TlsCoreRound(ClientScene& scene, const std::string& binary, bool mappings) {
  const int port = zelk::testing::FreeLoopbackPort();
  BenchCore core(scene.ClientConfig(port), {port}, binary);
  scene.Download(port, kDownloadBytes);
  std::this_thread::sleep_for(kSettle);
  Figures f = Read(core.Pid());
  if (mappings) PrintMappings(core.Pid());
  return f;
}

Figures TlsV2rayRound(ClientScene& scene) {
  const int port = zelk::testing::FreeLoopbackPort();
  vt::V2rayPeer v2ray(scene.V2rayConfig(port), {port});
  if (!v2ray.Ready()) throw std::runtime_error("v2ray did not start");
  scene.Download(port, kDownloadBytes);
  std::this_thread::sleep_for(kSettle);
  return Read(v2ray.Pid());
}

// The functions of the core's own executable in a callgrind profile, most instructions first.
// Its lines: "ob=(n) path" names an object, "fn=(n) name" starts a function of the current
// object and is followed by its cost lines ("<position> <instructions>"); later mentions of
// either give only the number. Calls ("calls=", then "cfn=" and a cost line) count for the
// callee, not the function.
std::vector<std::string> StartFunctions(const std::string& profile, const std::string& binary) {
  std::ifstream in(profile);
  std::map<std::string, std::string> objects, functions;
  std::map<std::string, double> cost;
  std::string object, function;
  bool call_line = false;
  auto compressed = [](const std::string& rest, std::map<std::string, std::string>& names) {
    // "(n) name" defines n; "(n)" refers to it; a bare name is itself.
    if (rest.empty() || rest[0] != '(') return rest;
    auto close = rest.find(')');
    std::string id = rest.substr(0, close + 1);
    if (close + 1 < rest.size()) names[id] = rest.substr(close + 2);
    return names[id];
  };
  std::map<std::string, std::string> callee_objects, callee_functions;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ob=", 0) == 0) {
      object = compressed(line.substr(3), objects);
    } else if (line.rfind("cob=", 0) == 0) {
      compressed(line.substr(4), objects);
    } else if (line.rfind("fn=", 0) == 0) {
      function = compressed(line.substr(3), functions);
    } else if (line.rfind("cfn=", 0) == 0) {
      compressed(line.substr(4), functions);
    } else if (line.rfind("calls=", 0) == 0) {
      call_line = true;
    } else if (!line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == '+' ||
                                 line[0] == '-' || line[0] == '*')) {
      if (call_line) {
        call_line = false;
        continue;
      }
      if (object != binary || function.empty()) continue;
      std::istringstream words(line);
      std::string position;
      double n = 0;
      words >> position >> n;
      cost[function] += n;
    }
  }
  std::vector<std::pair<std::string, double>> rows;
  for (const auto& [name, n] : cost) {
    // Callgrind marks recursion levels ("f'2"); addresses without a symbol cannot be ordered.
    std::string plain = name.substr(0, name.find('\''));
    if (plain.rfind("0x", 0) == 0) continue;
    rows.emplace_back(plain, n);
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (const auto& [name, n] : rows) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

// The functions of the core's executable that ran while `run` drove a core started by the
// wrapper it is given, which runs `plain` under callgrind.
std::vector<std::string> ProfiledRun(const std::filesystem::path& dir, const std::string& plain, const std::string& tag,
                                     const std::function<void(const std::string&)>& run) {
  const std::string profile = (dir / ("callgrind." + tag)).string();
  const std::string wrapper = (dir / ("core-under-callgrind-" + tag)).string();
  std::ofstream(wrapper) << fmt::format(
      "#!/bin/sh\nexec /usr/bin/valgrind --tool=callgrind --demangle=no --dump-instr=no --callgrind-out-file='{}' '{}' "
      "\"$@\"\n",
      profile, plain);
  ::chmod(wrapper.c_str(), 0755);
  run(wrapper);
  // The profile is written as the core exits.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !std::filesystem::exists(profile) || std::filesystem::file_size(profile) == 0;) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("no profile from callgrind");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return StartFunctions(profile, plain);
}

int RecordOrder(const std::string& file) {
  if (!zelk::testing::HaveProgram("/usr/bin/valgrind")) {
    std::fprintf(stderr, "needs valgrind\n");
    return 1;
  }
  const std::string core = std::filesystem::canonical(ZELK_CORE_BINARY).string();
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("start-order-{}", ::getpid());
  std::filesystem::create_directories(dir);
  // Valgrind's reader gives up on the optimised build's debug information: the copy it runs has
  // only the symbol table, which is all the order needs.
  const std::string plain = (dir / "ZelkCloudCore").string();
  if (std::system(fmt::format("objcopy --strip-debug '{}' '{}'", core, plain).c_str()) != 0) {
    std::fprintf(stderr, "objcopy failed\n");
    return 1;
  }
  std::vector<std::string> start, connection;
  try {
    start = ProfiledRun(dir, plain, "start", [](const std::string& wrapper) {
      BenchCore started(EmptyConfig(), {}, wrapper);
      std::this_thread::sleep_for(kSettle);
    });
    // A small download: under callgrind the core moves a few MiB a second.
    connection = ProfiledRun(dir, plain, "tls", [](const std::string& wrapper) {
      ClientScene scene;
      const int port = zelk::testing::FreeLoopbackPort();
      BenchCore client(scene.ClientConfig(port), {port}, wrapper);
      scene.Download(port, 4u << 20);
      std::this_thread::sleep_for(kSettle);
    });
    // The same with DIRECT, as SOCKS5 and as HTTP CONNECT: the path of a core without proxies.
    const auto direct = ProfiledRun(dir, plain, "direct", [](const std::string& wrapper) {
      ClientScene scene;
      const int port = zelk::testing::FreeLoopbackPort();
      BenchCore client(ClientScene::DirectConfig(port), {port}, wrapper);
      scene.Download(port, 4u << 20, true);
      scene.Download(port, 4u << 20, false);
      std::this_thread::sleep_for(kSettle);
    });
    connection.insert(connection.end(), direct.begin(), direct.end());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::ofstream out(file);
  for (const auto& f : start) out << f << '\n';
  // The linker reads lines that start with '#' as comments.
  out << "# the configurations' load (a TLS proxy, DIRECT) with a mixed listener, and the first downloads through "
         "them\n";
  const std::set<std::string> at_start(start.begin(), start.end());
  size_t added = 0;
  std::set<std::string> written;
  for (const auto& f : connection) {
    if (at_start.contains(f) || !written.insert(f).second) continue;
    out << f << '\n';
    ++added;
  }
  std::printf("%zu functions of the start and %zu of the first connection written to %s\n", start.size(), added,
              file.c_str());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return start.empty() || added == 0 ? 1 : 0;
}

void PrintTable(const std::string& title, const std::vector<Leg>& legs, bool v2ray) {
  std::printf("\n== %s ==\n", title.c_str());
  std::printf("%-16s %10s %10s %10s %8s %12s %12s %10s %13s\n", "", "rss MiB", "priv MiB", "anon MiB", "threads",
              "rss / core", "rss / v2ray", "peak MiB", "peak / v2ray");
  const double core_rss = legs[0].Med(&Figures::rss);
  const double v2ray_rss = v2ray ? legs.back().Med(&Figures::rss) : 0;
  const double v2ray_peak = v2ray ? legs.back().Med(&Figures::peak) : 0;
  for (const auto& leg : legs) {
    const double rss = leg.Med(&Figures::rss);
    const double peak = leg.Med(&Figures::peak);
    std::printf("%-16s %10.1f %10.1f %10.1f %8.0f %11.2fx %11.2fx %10.1f %12.2fx\n", leg.name.c_str(), rss / 1024,
                leg.Med(&Figures::priv) / 1024, leg.Med(&Figures::anon) / 1024, leg.Med(&Figures::threads),
                rss / core_rss, v2ray_rss > 0 ? rss / v2ray_rss : 0.0, peak / 1024,
                v2ray_peak > 0 ? peak / v2ray_peak : 0.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string baseline = std::getenv("ZELK_BASELINE_CORE") ? std::getenv("ZELK_BASELINE_CORE") : "";
  std::string order;
  int rounds = 5;
  bool mappings = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--baseline-core" && i + 1 < argc) {
      baseline = argv[++i];
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--record-order" && i + 1 < argc) {
      order = argv[++i];
    } else if (a == "--mappings") {
      mappings = true;
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  // The config reader's keys sit beside this tree's core; a copy elsewhere would start without
  // them and skip their set-up (OpenSSL's among it): every core reads the same file, and the
  // start whose functions are recorded is the measured one.
  const auto keys = std::filesystem::path(ZELK_CORE_BINARY).parent_path() / "config-keys.json";
  if (std::filesystem::exists(keys)) ::setenv("ZELKCLOUD_CONFIG_KEYS", keys.c_str(), 0);
  if (!order.empty()) return RecordOrder(order);
  const bool v2ray = zelk::testing::HaveProgram(vt::kV2ray);
  if (!v2ray) std::fprintf(stderr, "no %s: its column is left out\n", vt::kV2ray);
  std::vector<Leg> legs{{"the core", {}}};
  if (!baseline.empty()) legs.push_back({"baseline core", {}});
  if (v2ray) legs.push_back({"v2ray client", {}});
  std::vector<Leg> tls_legs = legs;
  try {
    for (int r = 0; r < rounds; ++r) {
      // Alternating, each leg once a round, so a drift of the machine touches every leg.
      for (auto& leg : legs) {
        const bool last = r == rounds - 1 && mappings;
        if (leg.name == "the core") {
          if (last) std::printf("\nthe core's mappings:\n");
          leg.rounds.push_back(CoreRound("", last));
        } else if (leg.name == "baseline core") {
          if (last) std::printf("\nthe baseline core's mappings:\n");
          leg.rounds.push_back(CoreRound(baseline, last));
        } else {
          leg.rounds.push_back(V2rayRound());
        }
      }
    }
    ClientScene scene;
    for (int r = 0; r < rounds; ++r) {
      for (auto& leg : tls_legs) {
        const bool last = r == rounds - 1 && mappings;
        if (leg.name == "the core") {
          if (last) std::printf("\nthe core's mappings with a TLS proxy, after one download:\n");
          leg.rounds.push_back(TlsCoreRound(scene, "", last));
        } else if (leg.name == "baseline core") {
          if (last) std::printf("\nthe baseline core's mappings with a TLS proxy, after one download:\n");
          leg.rounds.push_back(TlsCoreRound(scene, baseline, last));
        } else {
          leg.rounds.push_back(TlsV2rayRound(scene));
        }
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  PrintTable(fmt::format("resident set at start, empty configuration: medians of {} rounds, load {}", rounds,
                         zelk::bench::LoadAverage()),
             legs, v2ray);
  PrintTable(fmt::format("resident set with a Trojan over TLS proxy and a mixed listener, settled after one {} MiB "
                         "download: medians of {} rounds, load {}",
                         kDownloadBytes >> 20, rounds, zelk::bench::LoadAverage()),
             tls_legs, v2ray);
  std::printf(
      "(private: pages no other process maps, so a copy of a binary that runs once counts whole;\n"
      " the libraries the core shares with the desktop's programs count as shared)\n");
  return 0;
}
