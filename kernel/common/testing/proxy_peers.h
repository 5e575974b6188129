// Test support: real proxy servers from Debian packages on free loopback ports (Dante's SOCKS
// server, tinyproxy), each with a private directory for its configuration, stopped with the
// test; and a throw-away system account for servers that check system passwords.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"

namespace zelk::testing {

inline constexpr const char* kDanted = "/usr/sbin/danted";
inline constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";

// A directory of its own below the temporary directory, removed with the object.
class PeerDir {
 public:
  explicit PeerDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::filesystem::temp_directory_path().string();
    std::filesystem::permissions(path_, std::filesystem::perms::all);  // servers drop to nobody
  }
  ~PeerDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  PeerDir(const PeerDir&) = delete;
  PeerDir& operator=(const PeerDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A login-less account with a password, deleted with the object. Valid() is false when the
// account could not be made (not root, no useradd).
class SystemUser {
 public:
  SystemUser(std::string name, std::string password) : name_(std::move(name)), password_(std::move(password)) {
    if (::geteuid() != 0) return;
    if (std::system(("useradd -M -s /usr/sbin/nologin " + name_ + " >/dev/null 2>&1").c_str()) != 0) return;
    made_ = true;
    valid_ = std::system(("echo '" + name_ + ":" + password_ + "' | chpasswd >/dev/null 2>&1").c_str()) == 0;
  }
  ~SystemUser() {
    if (made_) (void)std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
  }
  SystemUser(const SystemUser&) = delete;
  SystemUser& operator=(const SystemUser&) = delete;
  bool Valid() const { return valid_; }
  const std::string& Name() const { return name_; }
  const std::string& Password() const { return password_; }

 private:
  std::string name_, password_;
  bool made_ = false, valid_ = false;
};

// A program with a configuration file in a directory of its own, listening on a loopback port
// (a free one unless the caller names it).
class ConfiguredPeer {
 public:
  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  pid_t Pid() const { return process_ ? process_->Pid() : -1; }

 protected:
  explicit ConfiguredPeer(const std::string& name, int port = FreeLoopbackPort()) : dir_(name), port_(port) {}
  // Runs argv once the configuration is written and waits for the port.
  void Start(std::vector<std::string> argv) {
    process_ = std::make_unique<PeerProcess>(std::move(argv));
    ready_ = process_->Started() && WaitTcpListening(port_);
  }
  PeerDir dir_;
  int port_;

 private:
  std::unique_ptr<PeerProcess> process_;
  bool ready_ = false;
};

// danted with CONNECT and UDP ASSOCIATE for loopback clients, asking for no authentication or
// for a system user's name and password.
class DanteServer : public ConfiguredPeer {
 public:
  explicit DanteServer(bool userPass = false) : ConfiguredPeer("dante") {
    std::ofstream(dir_.File("danted.conf"))
        << "logoutput: " << dir_.File("danted.log") << "\ninternal: 127.0.0.1 port = " << port_
        << "\nexternal: 127.0.0.1\nsocksmethod: " << (userPass ? "username" : "none")
        << "\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
           "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
           "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
    Start({kDanted, "-f", dir_.File("danted.conf")});
  }
};

// tinyproxy for loopback clients, with Basic authorisation when a user is given.
class TinyproxyServer : public ConfiguredPeer {
 public:
  explicit TinyproxyServer(const std::string& user = "", const std::string& password = "")
      : ConfiguredPeer("tinyproxy") {
    std::ofstream conf(dir_.File("tinyproxy.conf"));
    conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 64\nAllow 127.0.0.1\n"
         << "DisableViaHeader Yes\nLogLevel Critical\nUser nobody\nGroup nogroup\n";
    if (!user.empty()) conf << "BasicAuth " << user << " " << password << "\n";
    conf.close();
    Start({kTinyproxy, "-d", "-c", dir_.File("tinyproxy.conf")});
  }
};

}  // namespace zelk::testing
