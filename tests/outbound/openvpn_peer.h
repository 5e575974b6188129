// Debian's openvpn as the peer of the OpenVPN tests: a CA of its own that signs the server's
// and a client's certificate, in a directory of its own where the tests also write the
// server's static keys, and the server process started with the options a test names.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/common/testing/peer_process.h"

namespace zelk::testing {

inline constexpr const char* kOpenvpn = "/usr/sbin/openvpn";
inline constexpr const char* kOpenssl = "/usr/bin/openssl";

class OpenvpnServer {
 public:
  explicit OpenvpnServer(const std::string& name)
      : dir_(std::filesystem::temp_directory_path() / ("ovpn-" + name + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    auto sign = [&](const std::string& who) {
      return Sh(std::string(kOpenssl) + " req" + ec + "-keyout " + Path(who + ".key") + " -out " + Path(who + ".csr") +
                " -subj /CN=" + who) &&
             Sh(std::string(kOpenssl) + " x509 -req -in " + Path(who + ".csr") + " -CA " + Path("ca.crt") + " -CAkey " +
                Path("ca.key") + " -CAcreateserial -out " + Path(who + ".crt") + " -days 2");
    };
    ok_ = Sh(std::string(kOpenssl) + " req -x509" + ec + "-keyout " + Path("ca.key") + " -out " + Path("ca.crt") +
             " -days 2 -subj /CN=ca") &&
          sign("s") && sign("client");
  }
  ~OpenvpnServer() {
    process_.reset();
    std::filesystem::remove_all(dir_);
  }
  // A TLS server on 127.0.0.1:port over proto ("udp4", "tcp-server") with the extra options.
  bool Start(const std::string& proto, int port, const std::vector<std::string>& extra = {},
             const std::string& dev = "null") {
    if (!ok_) return false;
    std::vector<std::string> argv = {kOpenvpn,  "--dev",
                                     dev,       "--tls-server",
                                     "--ca",    Path("ca.crt"),
                                     "--cert",  Path("s.crt"),
                                     "--key",   Path("s.key"),
                                     "--dh",    "none",
                                     "--proto", proto,
                                     "--local", "127.0.0.1",
                                     "--lport", std::to_string(port),
                                     "--verb",  "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<PeerProcess>(argv);
    return process_->Started();
  }
  // Waits up to 20 s until the server's socket is bound.
  bool WaitListening(const std::string& proto, int port) const {
    const std::string cmd = std::string("ss -Hln") + (proto.starts_with("udp") ? "u" : "t") +
                            " sport = :" + std::to_string(port) + " | grep -q .";
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < until;) {
      if (Sh(cmd)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void Stop() { process_.reset(); }
  int Pid() const { return process_ ? process_->Pid() : -1; }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool Sh(const std::string& c) { return std::system((c + " >/dev/null 2>&1").c_str()) == 0; }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace zelk::testing
