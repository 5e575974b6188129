// Test support: a dnsmasq on a free loopback port, started and stopped by the test, with
// its query log read back to count the questions that reached it.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/common/testing/loopback_port.h"

namespace zelk::dns::testing {

inline bool HaveDnsmasq() { return ::access("/usr/sbin/dnsmasq", X_OK) == 0; }

// A port that was free for both UDP and TCP a moment ago.
inline int FreePort() { return zelk::testing::FreeLoopbackPort(); }

// Whether a TCP connect to the loopback port succeeds now.
inline bool TcpListening(int port) {
  int t = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(t);
  return ok;
}

class Dnsmasq {
 public:
  // args: extra options such as "--address=/example.test/10.1.2.3".
  explicit Dnsmasq(std::vector<std::string> args) {
    char dir[] = "/tmp/dnsmasq-test-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    log_ = dir_ + "/queries.log";
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = FreePort();
      std::vector<std::string> argv{"/usr/sbin/dnsmasq",
                                    "--keep-in-foreground",
                                    "--port=" + std::to_string(port_),
                                    "--listen-address=127.0.0.1",
                                    "--bind-interfaces",
                                    "--no-resolv",
                                    "--no-hosts",
                                    "--log-queries",
                                    "--log-facility=" + log_,
                                    "--pid-file=",
                                    "--user=root",
                                    "--cache-size=0"};
      argv.insert(argv.end(), args.begin(), args.end());
      const pid_t pid = ::fork();
      if (pid == 0) {
        std::vector<char*> c;
        for (auto& s : argv) c.push_back(s.data());
        c.push_back(nullptr);
        ::execv(c[0], c.data());
        ::_exit(127);
      }
      if (pid > 0 && WaitListening()) {
        pid_ = pid;
      } else if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
  ~Dnsmasq() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
      std::remove(log_.c_str());
      ::rmdir(dir_.c_str());
    }
  }
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  bool Running() const { return pid_ > 0; }
  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // How many questions containing `name` were logged, once the count stops moving.
  int Queries(const std::string& name) const {
    int last = -1;
    for (int i = 0; i < 40; ++i) {
      const int n = CountOnce(name);
      if (n == last && i >= 2) return n;
      last = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return last;
  }

 private:
  int CountOnce(const std::string& name) const {
    std::ifstream in(log_);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      if (line.find(": query[") != std::string::npos && line.find(" " + name + " ") != std::string::npos) ++n;
    }
    return n;
  }
  bool WaitListening() const {
    for (int i = 0; i < 100; ++i) {
      if (TcpListening(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string dir_, log_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace zelk::dns::testing
