// A real peer program for tests (a Debian package's server or client), started on loopback
// ports the test picks and stopped with the test. Tests skip when the program is missing.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kernel/common/testing/loopback_port.h"

namespace zelk::testing {

// True once ready() holds, asked every 20 ms for 30 s at most: a peer started on a busy
// machine may take that long to open its sockets.
template <class Ready>
bool WaitForPeer(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// True once something accepts TCP connections on 127.0.0.1:port.
inline bool WaitTcpListening(int port) {
  return WaitForPeer([port] { return LoopbackAccepts(port); });
}

// True once a UDP socket that 127.0.0.1:port reaches is bound. A peer that serves both forms
// on one port may listen on TCP before it binds its UDP side, and a datagram sent between the
// two is lost.
inline bool WaitUdpBound(int port) {
  return WaitForPeer([port] { return LoopbackUdpBound(port); });
}

inline bool HaveProgram(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

class PeerProcess {
 public:
  // Runs argv (argv[0] a full path) with its output thrown away. The child gets SIGTERM when
  // the test process dies, so a crashed test leaves no server running.
  explicit PeerProcess(std::vector<std::string> argv) {
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace zelk::testing
