// What the end-to-end cases of the layer-3 outbounds share: scratch files, a static HTTP
// server and its blobs, curl through the core's mixed port, and the check that the core made
// no network device of its own.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/common/testing/command_output.h"
#include "tests/outbound/wireguard_keys.h"

namespace zelk::testing {

inline constexpr const char* kPython = "/usr/bin/python3";
// About 12,000 packets: more than the tunnels' replay windows hold.
inline constexpr size_t kBlobSize = 16u << 20;

// The scenario's files (16 MiB and more), removed however the scenario ends.
struct ScratchDir {
  explicit ScratchDir(const std::string& stem)
      : path(std::filesystem::temp_directory_path() / (stem + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

inline bool WaitFor(const std::function<bool()>& ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A static HTTP server on addr:8080 over dir.
inline std::vector<std::string> HttpServer(const std::string& addr, const std::filesystem::path& dir) {
  return {kPython, "-m", "http.server", "--bind", addr, "--directory", dir.string(), "8080"};
}

inline std::string Sha256Of(const std::string& command) {
  return TrimLine(CommandOutput(command + " | sha256sum | cut -d' ' -f1"));
}

inline std::filesystem::path WriteBlob(const std::filesystem::path& dir, unsigned seed,
                                       const std::string& name = "blob", size_t size = kBlobSize) {
  std::filesystem::create_directories(dir);
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> words(size / 8);
  for (auto& w : words) w = rng();
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(words.data()), static_cast<long>(size));
  return dir / name;
}

// curl through the mixed port's HTTP proxy, tunnelled with CONNECT or forwarded as plain HTTP.
inline std::string CurlThroughMixed(int mixed, const std::string& url, int maxSeconds = 120, bool connect = true) {
  return std::string("curl -s ") + (connect ? "-p " : "") + "--max-time " + std::to_string(maxSeconds) +
         " -x http://127.0.0.1:" + std::to_string(mixed) + " " + url;
}

// Network devices of the namespace other than the loopback and the servers' interfaces (the
// namespace's own list: /sys still shows the host's).
inline std::vector<std::string> StrayDevices(const std::vector<std::string>& expected) {
  std::vector<std::string> stray;
  std::istringstream in(CommandOutput("ip -o link show | cut -d: -f2"));
  for (std::string name; in >> name;) {
    if (auto at = name.find('@'); at != std::string::npos) name.resize(at);
    if (name != "lo" && std::find(expected.begin(), expected.end(), name) == expected.end()) stray.push_back(name);
  }
  return stray;
}

}  // namespace zelk::testing
