// Test support: a loopback TCP server that plays a script to the one client it accepts, for
// the failure cases of protocol clients (a wrong reply, a close in the middle of a handshake).
// It runs on a thread of its own with blocking sockets.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelk::testing {

class ScriptedServer {
 public:
  struct Step {
    size_t read = 0;    // bytes to read first (recorded)...
    std::string until;  // ...or read until this text has arrived
    std::string write;  // then written
  };
  // After the last step the connection is closed, or, with holdOpen, kept until Release().
  explicit ScriptedServer(std::vector<Step> steps, bool holdOpen = false);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int Port() const { return port_; }
  // Closes a held connection.
  void Release();
  // Everything read from the client so far.
  std::string Received() const;

 private:
  void Serve(std::vector<Step> steps, bool holdOpen);

  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::string received_;
  std::thread thread_;
};

}  // namespace zelk::testing
