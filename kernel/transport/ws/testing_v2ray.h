// Test support: a v2ray instance of the test's own, from a JSON configuration written to a
// private temporary directory, on loopback ports the test picked.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "kernel/common/testing/peer_process.h"

namespace zelk::ws::wstest {

inline constexpr const char* kV2ray = "/usr/bin/v2ray";

class V2ray {
 public:
  // Starts v2ray with `config` and waits until something accepts on `port`.
  V2ray(const std::string& config, int port) {
    char tmpl[] = "/tmp/zelk-v2ray-XXXXXX";
    dir_ = ::mkdtemp(tmpl) ? tmpl : "";
    if (dir_.empty()) return;
    auto path = (dir_ / "config.json").string();
    std::ofstream(path) << config;
    proc_ = std::make_unique<testing::PeerProcess>(std::vector<std::string>{kV2ray, "-config", path});
    ready_ = proc_->Started() && testing::WaitTcpListening(port);
  }
  ~V2ray() {
    proc_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool Ready() const { return ready_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<testing::PeerProcess> proc_;
  bool ready_ = false;
};

}  // namespace zelk::ws::wstest
