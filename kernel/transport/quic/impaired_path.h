// A lossy, reordering network path for the QUIC tests, built from the host's own tools:
// the test process runs in a network namespace of its own (InOwnNetworkNamespace), and a
// second namespace holds the peer's address behind a veth pair. Between the two, every frame
// takes one of two wires chosen at random (nftables `fwd` in the netdev family), each a tap
// served by vde_switch and a wirefilter with a delay of its own (package vde2): frames that
// took the slower wire arrive after later ones that took the faster. A share of the UDP
// datagrams (optionally of the TCP segments too) each way is dropped first (`numgen random`).
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/transport/quic/testing/test_support.h"

namespace zelk::quic::testing {

inline constexpr const char* kNetnsChildEnv = "ZELK_QUIC_NETNS_CHILD";

// Runs the current test again in a child process that has a network namespace of its own, so
// that what it builds leaves the host's network alone. True in that child (run the test's
// body); false in the parent once the child ended, its result recorded as this test's.
inline bool InOwnNetworkNamespace() {
  if (std::getenv(kNetnsChildEnv) != nullptr) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  // Everything the child needs is made before the fork: it only unshares and executes.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.push_back(std::string(kNetnsChildEnv) + "=1");
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {self.data(), filter.data(), nullptr};
  constexpr int kNoNamespace = 125;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(kNoNamespace);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  int status = -1;
  EXPECT_GT(pid, 0) << "fork failed";
  if (pid > 0) ::waitpid(pid, &status, 0);
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace)
      << "no network namespace could be made (the test needs root)";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test in its own network namespace failed (see above)";
  return false;
}

class ImpairedPath {
 public:
  static constexpr const char* kOurAddress = "10.237.0.1";
  static constexpr const char* kPeerAddress = "10.237.0.2";

  struct Options {
    int loss_percent = 10;  // of the UDP datagrams, each direction
    bool udp_only = true;   // false: TCP segments are dropped alike
    // wirefilter's delays of the two wires in ms each way, "+" a random variation.
    std::string fast_delay = "4+1", slow_delay = "6+1";
  };

  // Call from inside InOwnNetworkNamespace's child.
  explicit ImpairedPath(Options options) : ns_("zelkquic" + std::to_string(::getpid())) {
    char dir[] = "/tmp/zelk-quic-path-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
      problem_ = "no temporary directory";
      return;
    }
    dir_ = dir;
    // Ours: zq0, whose other end zqv is in the peer's namespace. The peer's: zqp, whose
    // other end zqq feeds the wires. Wire k: tap zqak on our side, tap zqbk on the peer's.
    const std::vector<std::vector<std::string>> setup = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "netns", "add", ns_},
        {"ip", "link", "add", "zq0", "type", "veth", "peer", "name", "zqv", "netns", ns_},
        {"ip", "-n", ns_, "link", "add", "zqp", "type", "veth", "peer", "name", "zqq"},
        // A batch sent with UDP GSO is cut into its datagrams before it leaves, so that the
        // drops and the wires take datagrams one by one.
        {"ip", "link", "set", "zq0", "gso_max_segs", "1"},
        {"ip", "-n", ns_, "link", "set", "zqp", "gso_max_segs", "1"},
        {"ip", "addr", "add", std::string(kOurAddress) + "/24", "dev", "zq0"},
        {"ip", "-n", ns_, "addr", "add", std::string(kPeerAddress) + "/24", "dev", "zqp"},
        {"ip", "-n", ns_, "tuntap", "add", "dev", "zqa1", "mode", "tap"},
        {"ip", "-n", ns_, "tuntap", "add", "dev", "zqa2", "mode", "tap"},
        {"ip", "-n", ns_, "tuntap", "add", "dev", "zqb1", "mode", "tap"},
        {"ip", "-n", ns_, "tuntap", "add", "dev", "zqb2", "mode", "tap"},
        {"ip", "link", "set", "zq0", "up"},
        {"ip", "-n", ns_, "link", "set", "lo", "up"},
    };
    for (const auto& argv : setup) {
      if (!Run(argv)) return;
    }
    made_namespace_ = true;
    for (const char* dev : {"zqv", "zqp", "zqq", "zqa1", "zqa2", "zqb1", "zqb2"}) {
      if (!Run({"ip", "-n", ns_, "link", "set", dev, "up"})) return;
    }
    const auto rules = dir_ / "path.nft";
    const std::string drop = std::string(options.udp_only ? "ip protocol udp" : "ip protocol { udp, tcp }") +
                             " numgen random mod 100 < " + std::to_string(options.loss_percent) + " counter drop; ";
    std::ofstream(rules) << "table netdev zelkpath {\n"
                         << "  chain from_us { type filter hook ingress device \"zqv\" priority 0; " << drop
                         << "numgen random mod 2 == 0 counter fwd to \"zqa1\"; counter fwd to \"zqa2\"; }\n"
                         << "  chain from_peer { type filter hook ingress device \"zqq\" priority 0; " << drop
                         << "numgen random mod 2 == 0 counter fwd to \"zqb1\"; counter fwd to \"zqb2\"; }\n"
                         << "  chain to_peer { type filter hook ingress devices = { \"zqb1\", \"zqb2\" } priority 0; "
                         << "iif \"zqb1\" counter fwd to \"zqq\"; iif \"zqb2\" counter fwd to \"zqq\"; }\n"
                         << "  chain to_us { type filter hook ingress devices = { \"zqa1\", \"zqa2\" } priority 0; "
                         << "iif \"zqa1\" counter fwd to \"zqv\"; iif \"zqa2\" counter fwd to \"zqv\"; }\n"
                         << "}\n";
    if (!Run({"ip", "netns", "exec", ns_, "nft", "-f", rules.string()})) return;
    const std::string delays[] = {options.fast_delay, options.slow_delay};
    for (int k = 0; k < 2; ++k) {
      const std::string wire = std::to_string(k + 1);
      const auto sock = dir_ / ("switch" + wire);
      wires_.push_back(std::make_unique<PeerProgram>(
          InPeerNamespace({"vde_switch", "--hub", "--tap", "zqa" + wire, "--sock", sock.string()}),
          (dir_ / ("switch" + wire + ".log")).string(), true));
      for (int i = 0; i < 500 && !std::filesystem::exists(sock / "ctl"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!std::filesystem::exists(sock / "ctl")) {
        problem_ = "vde_switch did not start: " + Log(("switch" + wire + ".log").c_str());
        return;
      }
      wires_.push_back(std::make_unique<PeerProgram>(
          InPeerNamespace({"wirefilter", "-v", sock.string() + ":tap://zqb" + wire, "-d", delays[k]}),
          (dir_ / ("filter" + wire + ".log")).string(), true));
    }
    // Up once a TCP connection to a closed port of the peer's is refused: its SYN crossed a
    // wire and the RST came back (the drops take UDP only).
    for (int i = 0; i < 100; ++i) {
      const auto probe =
          RunPeer({"/usr/bin/timeout", "1", "/bin/bash", "-c", std::string("exec 3<>/dev/tcp/") + kPeerAddress + "/9"},
                  (dir_ / "probe.log").string());
      if (probe.log.find("refused") != std::string::npos) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    problem_ = "the path did not come up: " + Log("filter1.log") + Log("filter2.log");
  }

  ~ImpairedPath() {
    while (!wires_.empty()) wires_.pop_back();  // each wirefilter before its switch
    if (made_namespace_) (void)Run({"ip", "netns", "del", ns_});
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool Ready() const { return ready_; }
  const std::string& Problem() const { return problem_; }
  const std::filesystem::path& Dir() const { return dir_; }

  // The peer's namespace, under /var/run/netns.
  const std::string& PeerNamespaceName() const { return ns_; }
  // A command line that runs in the peer's namespace.
  std::vector<std::string> InPeerNamespace(std::vector<std::string> argv) const {
    std::vector<std::string> out = {"/usr/sbin/ip", "netns", "exec", ns_};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

  // UDP datagrams the rules dropped so far, both directions.
  uint64_t Dropped() {
    uint64_t n = 0;
    std::istringstream rules(Rules());
    for (std::string line; std::getline(rules, line);) {
      const size_t at = line.find("counter packets ");
      if (at != std::string::npos && line.find(" drop") != std::string::npos) n += std::stoull(line.substr(at + 16));
    }
    return n;
  }

  // For a case that failed: the rules with their counters (what each wire took in and let out,
  // each way) and the wires' programs still running, so that a wire that stopped shows.
  std::string Describe() {
    const std::string programs =
        RunPeer({"/bin/sh", "-c", "ps -eo pid,stat,etime,args | grep -F " + dir_.string() + " | grep -v grep"},
                (dir_ / "ps.log").string())
            .log;
    return Rules() + "wire programs running:\n" + programs;
  }

 private:
  bool Run(std::vector<std::string> argv) {
    if (argv[0] == "ip") argv[0] = "/usr/sbin/ip";
    const auto out = RunPeer(argv, (dir_ / "setup.log").string());
    if (!out.exited_ok) {
      std::string line;
      for (const auto& a : argv) line += a + " ";
      problem_ = line + "failed: " + out.log;
    }
    return out.exited_ok;
  }
  std::string Rules() {
    return RunPeer(InPeerNamespace({"nft", "list", "table", "netdev", "zelkpath"}), (dir_ / "nft.log").string()).log;
  }
  std::string Log(const char* name) const {
    const auto bytes = ReadFileBytes(dir_ / name);
    return std::string(bytes.begin(), bytes.end());
  }

  std::string ns_;
  std::filesystem::path dir_;
  bool made_namespace_ = false;
  bool ready_ = false;
  std::string problem_;
  std::vector<std::unique_ptr<PeerProgram>> wires_;  // vde_switch and wirefilter of each wire
};

}  // namespace zelk::quic::testing
