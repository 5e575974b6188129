// Test support that plays the UI's side of the IPC link: it serves a Unix socket or a
// loopback TCP port, starts the real core binary with that address, and exchanges frames
// with plain blocking sockets.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelk::testing {

class CoreProcess {
 public:
  // Starts the core binary with `args` (none for the missing-argument case) in the environment
  // the UI gives it (kernel/common/posix/core_environment.h); `binary` names another build of
  // it (empty: this tree's), which keeps this process's environment as it is.
  explicit CoreProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                       const std::string& binary = "");
  ~CoreProcess();
  int pid() const { return pid_; }
  // Waits for the exit status (-1 on time-out); collects standard error.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  const std::string& Stderr() const { return stderr_; }
  void Signal(int sig);

 private:
  int pid_ = -1;
  int stderr_fd_ = -1;
  std::string stderr_;
  std::optional<int> status_;
};

class UiPeer {
 public:
  // Serves a Unix socket at a fresh path, or a loopback TCP port when tcp is true.
  explicit UiPeer(bool tcp = false);
  ~UiPeer();
  // The address to hand to the core: the socket path, or the port number as text.
  std::string Address() const { return address_; }
  // Accepts the core's connection; false on time-out.
  bool Accept(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void SendRaw(const std::string& bytes);
  void SendFrame(const std::string& payload);
  void SendJson(const nlohmann::json& j) { SendFrame(j.dump()); }
  // The next frame's payload; nullopt on end of stream or time-out.
  std::optional<std::string> ReadFrame(std::chrono::milliseconds limit = std::chrono::seconds(5));
  std::optional<nlohmann::json> ReadJson(std::chrono::milliseconds limit = std::chrono::seconds(5));
  void CloseConnection();

 private:
  bool ReadExact(char* p, size_t n, std::chrono::milliseconds limit);
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  std::string address_;
  std::string path_;
};

}  // namespace zelk::testing
