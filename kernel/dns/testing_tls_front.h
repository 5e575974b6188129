// Test support: nginx as a TLS stream front on a free loopback port, passing each connection
// to a plain DNS-over-TCP backend (dnsmasq, or a fake the test runs).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kernel/common/tls/test_pki.h"
#include "kernel/dns/testing_dnsmasq.h"

extern char** environ;

namespace zelk::dns::testing {

inline constexpr const char* kStreamModule = "/usr/lib/nginx/modules/ngx_stream_module.so";

inline bool HaveNginxStream() {
  return ::access("/usr/sbin/nginx", X_OK) == 0 && ::access(kStreamModule, R_OK) == 0;
}

class TlsFront {
 public:
  // The front presents a leaf of pki for example.test and 127.0.0.1.
  TlsFront(tls::testing::TestPki& pki, int backendPort, int port = 0) : port_(port ? port : FreePort()) {
    auto [cert, key] = pki.Files(pki.Leaf("P-256"), "front");
    const std::string dir = pki.Dir().string();
    const std::string conf = std::string("load_module ") + kStreamModule + ";\n" +
        "user root; worker_processes 1; daemon off; pid " + dir + "/front.pid;\n"
        "error_log " + dir + "/front-error.log;\nevents { worker_connections 64; }\n"
        "stream { server { listen 127.0.0.1:" + std::to_string(port_) + " ssl reuseport;\n"
        "  ssl_certificate " + cert + "; ssl_certificate_key " + key + ";\n"
        "  proxy_pass 127.0.0.1:" + std::to_string(backendPort) + "; } }\n";
    const std::string path = pki.Write("front.conf", conf);
    std::vector<std::string> argv = {"/usr/sbin/nginx", "-e", dir + "/front-error.log", "-p", dir, "-c", path};
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    if (::posix_spawn(&pid_, cargv[0], nullptr, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 150 && pid_ > 0 && !Listening(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0 && !Listening()) Stop();
  }
  ~TlsFront() { Stop(); }
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // Ends nginx and with it every connection it holds.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool Running() const { return pid_ > 0; }
  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  bool Listening() const { return TcpListening(port_); }

  int port_;
  pid_t pid_ = -1;
};

}  // namespace zelk::dns::testing
