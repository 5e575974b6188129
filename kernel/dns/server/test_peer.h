// Test support for the local DNS server: a free loopback port, dig as the client, dnsmasq as
// an upstream on a port of its own, raw datagrams, and a watch on the kernel log.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>


extern char** environ;

namespace zelk::dns::server::testing {

inline bool HaveProgram(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A port that is free for both UDP and TCP on 127.0.0.1 (the system picks it).
inline uint16_t FreePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(t, reinterpret_cast<sockaddr*>(&a), &len);
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    bool ok = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(u);
    ::close(t);
    if (ok) return ntohs(a.sin_port);
  }
  return 0;
}

// Runs a shell command and gives what it printed.
inline std::string Run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// dig against 127.0.0.1:port with one try of two seconds.
inline std::string Dig(uint16_t port, const std::string& args) {
  return Run("dig @127.0.0.1 -p " + std::to_string(port) + " +tries=1 +time=2 " + args + " 2>&1");
}

// dnsmasq answering from its --address options on a port of its own.
class Dnsmasq {
 public:
  explicit Dnsmasq(const std::vector<std::string>& extra) : port_(FreePort()) {
    std::vector<std::string> argv = {"dnsmasq", "--no-daemon", "--port=" + std::to_string(port_),
                                     "--listen-address=127.0.0.1", "--bind-interfaces",
                                     "--no-resolv", "--no-hosts", "--log-facility=-",
                                     "--cache-size=0", "--user=root"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> cargv;
    for (auto& s : argv) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 0x1 /* O_WRONLY */, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 0x1, 0);
    if (posix_spawnp(&pid_, "dnsmasq", &actions, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Ready once it answers.
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      if (Dig(port_, "+short ready.invalid TXT").find("timed out") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Dnsmasq() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;
  uint16_t Port() const { return port_; }
  bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  uint16_t port_;
};

// Sends one datagram to 127.0.0.1:port and waits up to `wait` for an answer (empty if none).
inline std::string SendDatagram(uint16_t port, const std::string& payload,
                                std::chrono::milliseconds wait) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::string out(65536, '\0');
  ssize_t n = ::recv(s, out.data(), out.size(), 0);
  ::close(s);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace zelk::dns::server::testing
