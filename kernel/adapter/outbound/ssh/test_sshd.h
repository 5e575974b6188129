// Test support: OpenSSH's sshd on a free loopback port with a host key, a client key and
// (when the test may add a user) a password user, all made for the test; and a second key
// pair that sshd does not know.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"

namespace zelk::outbound::ssh::sshtest {

inline constexpr const char* kSshd = "/usr/sbin/sshd";
inline constexpr const char* kKeygen = "/usr/bin/ssh-keygen";
inline constexpr const char* kPasswordUser = "zelksshtest";

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Sshd {
 public:
  Sshd() {
    if (!zelk::testing::HaveProgram(kSshd) || !zelk::testing::HaveProgram(kKeygen)) return;
    char tmpl[] = "/tmp/zelk_sshd_XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    for (const char* name : {"host", "client", "stranger"}) {
      std::string cmd = std::string(kKeygen) + " -q -t ed25519 -N '' -C test -f " + dir_ + "/" + name;
      if (std::system(cmd.c_str()) != 0) return;
    }
    std::filesystem::copy_file(dir_ + "/client.pub", dir_ + "/authorized_keys");
    std::filesystem::create_directories("/run/sshd");
    password_ = MakePasswordUser();
    port_ = zelk::testing::FreeLoopbackPort();
    std::ofstream cfg(dir_ + "/sshd_config");
    cfg << "ListenAddress 127.0.0.1\n"
        << "HostKey " << dir_ << "/host\n"
        << "PidFile " << dir_ << "/sshd.pid\n"
        << "AuthorizedKeysFile " << dir_ << "/authorized_keys\n"
        << "StrictModes no\nUsePAM no\nPermitRootLogin yes\nPasswordAuthentication yes\n"
        << "KbdInteractiveAuthentication no\nAllowTcpForwarding yes\nMaxStartups 100\nMaxSessions 100\n"
        << "LogLevel QUIET\n";
    cfg.close();
    process_ = std::make_unique<zelk::testing::PeerProcess>(
        std::vector<std::string>{kSshd, "-D", "-f", dir_ + "/sshd_config", "-p", std::to_string(port_)});
    ready_ = zelk::testing::WaitTcpListening(port_);
  }
  ~Sshd() {
    process_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  const std::string& Dir() const { return dir_; }
  std::string HostKeyLine() const { return ReadFileText(dir_ + "/host.pub"); }
  std::string StrangerKeyLine() const { return ReadFileText(dir_ + "/stranger.pub"); }
  std::string ClientKeyPEM() const { return ReadFileText(dir_ + "/client"); }
  std::string StrangerKeyPEM() const { return ReadFileText(dir_ + "/stranger"); }
  std::string ClientKeyPath() const { return dir_ + "/client"; }
  // Ends every client connection (the children of our sshd), as a server drop would.
  void DropConnections() const {
    std::string pid = ReadFileText(dir_ + "/sshd.pid");
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    if (pid.empty()) return;
    std::string cmd = "for c in $(pgrep -P " + pid + "); do kill -TERM $c; done";
    (void)std::system(cmd.c_str());
  }
  // Empty when no password user could be made.
  const std::string& Password() const { return password_; }

 private:
  // The test user's password (the user is made when missing). Test processes run side by side,
  // so they share one random password, kept in a file only root reads: a password set by one
  // process must not change under another's login.
  std::string MakePasswordUser() {
    if (::geteuid() != 0) return {};
    std::string check = std::string("id ") + kPasswordUser + " >/dev/null 2>&1 || useradd -M -s /bin/sh " +
                        kPasswordUser + " >/dev/null 2>&1";
    if (std::system(check.c_str()) != 0) return {};
    const char* kPasswordFile = "/var/tmp/zelk-sshtest-password";
    std::string pw;
    int fd = ::open(kPasswordFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::mt19937_64 rng{std::random_device{}()};
      pw = "t" + std::to_string(rng());
      bool ok = ::write(fd, pw.data(), pw.size()) == static_cast<ssize_t>(pw.size());
      ::close(fd);
      if (!ok) return {};
    } else {
      // Another process may be writing it this moment.
      for (int i = 0; i < 50 && pw.empty(); ++i) {
        pw = ReadFileText(kPasswordFile);
        if (pw.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (pw.empty()) return {};
    }
    // chpasswd refuses while another holds the shadow file's lock: try again briefly.
    std::string set = "echo '" + std::string(kPasswordUser) + ":" + pw + "' | chpasswd >/dev/null 2>&1";
    for (int i = 0; i < 20; ++i) {
      if (std::system(set.c_str()) == 0) return pw;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

  std::string dir_;
  int port_ = 0;
  bool ready_ = false;
  std::string password_;
  std::unique_ptr<zelk::testing::PeerProcess> process_;
};

}  // namespace zelk::outbound::ssh::sshtest
