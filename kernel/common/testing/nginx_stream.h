// Test support: nginx as a TLS front of a plain TCP service (its stream module terminates TLS
// with the test's certificate and passes the bytes on), on a loopback port of its own.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"

extern char** environ;

namespace zelk::testing {

inline constexpr const char* kNginxStreamModule = "/usr/lib/nginx/modules/ngx_stream_module.so";

inline bool HaveNginxStream() {
  return ::system("command -v nginx >/dev/null 2>&1") == 0 && std::filesystem::exists(kNginxStreamModule);
}

class NginxTlsFront {
 public:
  // Listens with TLS on a free loopback port and forwards to 127.0.0.1:backendPort. dir holds
  // the configuration, the pid file and the log.
  NginxTlsFront(const std::filesystem::path& dir, const std::string& certFile, const std::string& keyFile,
                int backendPort)
      : port_(FreeLoopbackPort()) {
    const std::string d = dir.string();
    const std::string conf = d + "/nginx-stream.conf";
    std::ofstream(conf) << "load_module " << kNginxStreamModule << ";\nuser root; worker_processes 1; daemon off;\n"
                        << "pid " << d << "/nginx-stream.pid;\nerror_log " << d << "/nginx-stream.log;\n"
                        << "events { worker_connections 64; }\n"
                        << "stream { server { listen 127.0.0.1:" << port_ << " ssl;\n"
                        << "  ssl_certificate " << certFile << "; ssl_certificate_key " << keyFile << ";\n"
                        << "  proxy_pass 127.0.0.1:" << backendPort << "; } }\n";
    std::vector<std::string> argv = {"nginx", "-e", d + "/nginx-stream.log", "-p", d, "-c", conf};
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    if (pid_ > 0) ready_ = WaitTcpListening(port_);
  }
  ~NginxTlsFront() {
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  NginxTlsFront(const NginxTlsFront&) = delete;
  NginxTlsFront& operator=(const NginxTlsFront&) = delete;

  bool Ready() const { return ready_; }
  int Port() const { return port_; }

 private:
  int port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace zelk::testing
