// The real core for the benchmarks that measure it as a process: started as the UI starts it,
// with a configuration of the benchmark's own in a private home.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/ui_call.h"
#include "kernel/common/testing/peer_process.h"
#include "tests/core/ui_peer.h"

namespace zelk::bench {

class BenchCore {
 public:
  // `config`: the whole config.yaml; `tcp_ports`: the ports the core is ready once it accepts on;
  // `binary`: another build of the core (empty: this tree's).
  BenchCore(const std::string& config, const std::vector<int>& tcp_ports, const std::string& binary = "")
      : home_(std::filesystem::temp_directory_path() / fmt::format("bench-core-{}-{}", ::getpid(), counter_++)) {
    using namespace std::chrono_literals;
    std::filesystem::create_directories(home_);
    std::ofstream(home_ / "config.yaml") << config;
    process_ = std::make_unique<zelk::testing::CoreProcess>(std::vector<std::string>{ui_.Address()},
                                                            std::vector<std::string>{}, binary);
    if (!ui_.Accept(10s)) throw std::runtime_error("the core did not connect");
    CallCore(ui_, "1", "initVorta", {{"home-dir", home_.string()}, {"version", 1}});
    auto applied = CallCore(ui_, "2", "setupConfig", nlohmann::json::object());
    if (applied.is_string() && !applied.get<std::string>().empty()) {
      throw std::runtime_error("setupConfig: " + applied.get<std::string>());
    }
    CallCore(ui_, "3", "startListener", nlohmann::json::object());
    for (int port : tcp_ports) {
      if (!zelk::testing::WaitTcpListening(port)) throw std::runtime_error(fmt::format("port {} did not open", port));
    }
  }
  ~BenchCore() {
    ui_.CloseConnection();
    process_->Wait(std::chrono::seconds(5));
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  BenchCore(const BenchCore&) = delete;
  BenchCore& operator=(const BenchCore&) = delete;
  pid_t Pid() const { return process_->pid(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path home_;
  zelk::testing::UiPeer ui_;
  std::unique_ptr<zelk::testing::CoreProcess> process_;
};

// The settings every benchmark core shares: no LAN, no geo updates, quiet logs.
inline std::string BenchCoreHead(const std::string& mode = "rule") {
  return "allow-lan: false\nmode: " + mode + "\nlog-level: warning\nipv6: false\ngeo-auto-update: false\n";
}

}  // namespace zelk::bench
