// Test support: a loopback TCP server that misbehaves the way a broken proxy server does: it
// answers every connection with a fixed reply (garbage, or nothing) and closes it.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace zelk::testing {

class FailingServer {
 public:
  // reply: what each connection gets before it is closed (empty: closed at once after the
  // client's first bytes).
  explicit FailingServer(std::string reply);
  ~FailingServer();
  FailingServer(const FailingServer&) = delete;
  FailingServer& operator=(const FailingServer&) = delete;

  int port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

 private:
  void Serve();
  std::string reply_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// The number of open descriptors of a process (from /proc), -1 when it cannot be read.
int OpenDescriptors(int pid);

}  // namespace zelk::testing
