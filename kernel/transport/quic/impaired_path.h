// A lossy, reordering network path for the QUIC tests, built from the host's own tools:
// the test process runs in a network namespace of its own (InOwnNetworkNamespace), and a
// second namespace holds the peer behind a veth pair. Inside the peer's namespace the veth
// sits on a bridge with one tap device, vde_switch (package vde2) serves that tap, wirefilter
// carries the frames between the switch and a second tap with a delay and its jitter (which
// reorders them), and the second tap's bridge holds the peer's address. An nftables rule on
// the first bridge drops a share of the UDP datagrams in both directions (`numgen random`).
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
#include <string>
#include <thread>
#include <vector>

#include "kernel/transport/quic/test_support.h"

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
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test in its own network namespace failed (see above)";
  return false;
}

class ImpairedPath {
 public:
  static constexpr const char* kOurAddress = "10.237.0.1";
  static constexpr const char* kPeerAddress = "10.237.0.2";

  struct Options {
    int loss_percent = 10;   // of the UDP datagrams, each direction
    std::string delay = "5+5";  // wirefilter's delay in ms each way, "+" its jitter
  };

  // Call from inside InOwnNetworkNamespace's child.
  explicit ImpairedPath(Options options) : ns_("zelkquic" + std::to_string(::getpid())) {
    char dir[] = "/tmp/zelk-quic-path-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
      problem_ = "no temporary directory";
      return;
    }
    dir_ = dir;
    const std::vector<std::vector<std::string>> setup = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "netns", "add", ns_},
        {"ip", "link", "add", "zq0", "type", "veth", "peer", "name", "zqv", "netns", ns_},
        // A batch sent with UDP GSO is cut into its datagrams before it leaves, so that the
        // drops take datagrams one by one.
        {"ip", "link", "set", "zq0", "gso_max_segs", "1"},
        {"ip", "addr", "add", std::string(kOurAddress) + "/24", "dev", "zq0"},
        {"ip", "link", "set", "zq0", "up"},
        {"ip", "-n", ns_, "link", "set", "lo", "up"},
        {"ip", "-n", ns_, "tuntap", "add", "dev", "zqa", "mode", "tap"},
        {"ip", "-n", ns_, "tuntap", "add", "dev", "zqb", "mode", "tap"},
        {"ip", "-n", ns_, "link", "add", "brv", "type", "bridge"},
        {"ip", "-n", ns_, "link", "add", "brs", "type", "bridge"},
        {"ip", "-n", ns_, "link", "set", "zqv", "master", "brv"},
        {"ip", "-n", ns_, "link", "set", "zqa", "master", "brv"},
        {"ip", "-n", ns_, "link", "set", "zqb", "master", "brs"},
        {"ip", "-n", ns_, "addr", "add", std::string(kPeerAddress) + "/24", "dev", "brs"},
        {"ip", "-n", ns_, "link", "set", "zqv", "up"},
        {"ip", "-n", ns_, "link", "set", "zqa", "up"},
        {"ip", "-n", ns_, "link", "set", "zqb", "up"},
        {"ip", "-n", ns_, "link", "set", "brv", "up"},
        {"ip", "-n", ns_, "link", "set", "brs", "up"},
    };
    for (const auto& argv : setup) {
      if (!Run(argv)) return;
    }
    made_namespace_ = true;
    const auto rules = dir_ / "loss.nft";
    std::ofstream(rules) << "table bridge zelkloss {\n  chain forward {\n"
                         << "    type filter hook forward priority 0; policy accept;\n"
                         << "    meta l4proto udp numgen random mod 100 < " << options.loss_percent
                         << " counter drop\n  }\n}\n";
    if (!Run({"ip", "netns", "exec", ns_, "nft", "-f", rules.string()})) return;
    const auto sock = dir_ / "switch";
    switch_ = std::make_unique<PeerProgram>(
        InPeerNamespace({"vde_switch", "--hub", "--tap", "zqa", "--sock", sock.string()}), (dir_ / "switch.log").string(), true);
    for (int i = 0; i < 500 && !std::filesystem::exists(sock / "ctl"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!std::filesystem::exists(sock / "ctl")) {
      problem_ = "vde_switch did not start: " + Log("switch.log");
      return;
    }
    filter_ = std::make_unique<PeerProgram>(
        InPeerNamespace({"wirefilter", "-v", sock.string() + ":tap://zqb", "-d", options.delay}), (dir_ / "filter.log").string(), true);
    // Up once a TCP connection to a closed port of the peer's is refused: its SYN crossed the
    // filter and the RST came back (the drops take UDP only).
    for (int i = 0; i < 100; ++i) {
      const auto probe = RunPeer({"/usr/bin/timeout", "1", "/bin/bash", "-c",
                                  std::string("exec 3<>/dev/tcp/") + kPeerAddress + "/9"},
                                 (dir_ / "probe.log").string());
      if (probe.log.find("refused") != std::string::npos) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    problem_ = "the path did not come up: " + Log("filter.log");
  }

  ~ImpairedPath() {
    filter_.reset();
    switch_.reset();
    if (made_namespace_) (void)Run({"ip", "netns", "del", ns_});
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool Ready() const { return ready_; }
  const std::string& Problem() const { return problem_; }
  const std::filesystem::path& Dir() const { return dir_; }

  // A command line that runs in the peer's namespace.
  std::vector<std::string> InPeerNamespace(std::vector<std::string> argv) const {
    std::vector<std::string> out = {"/usr/sbin/ip", "netns", "exec", ns_};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

  // UDP datagrams the rule dropped so far.
  uint64_t Dropped() {
    const auto out = RunPeer(InPeerNamespace({"nft", "list", "table", "bridge", "zelkloss"}), (dir_ / "nft.log").string());
    const auto at = out.log.find("counter packets ");
    return at == std::string::npos ? 0 : std::stoull(out.log.substr(at + 16));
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
  std::string Log(const char* name) const {
    const auto bytes = ReadFileBytes(dir_ / name);
    return std::string(bytes.begin(), bytes.end());
  }

  std::string ns_;
  std::filesystem::path dir_;
  bool made_namespace_ = false;
  bool ready_ = false;
  std::string problem_;
  std::unique_ptr<PeerProgram> switch_, filter_;
};

}  // namespace zelk::quic::testing
