// Test support: nginx as a TLS stream front on a free loopback port, passing each connection
// to a plain DNS-over-TCP backend (dnsmasq, or a fake the test runs).
#pragma once

#include <memory>
#include <string>

#include "kernel/dns/testing_nginx.h"

namespace zelk::dns::testing {

class TlsFront {
 public:
  // The front presents a leaf of pki for example.test and 127.0.0.1.
  TlsFront(tls::testing::TestPki& pki, int backendPort, int port = 0) : port_(port ? port : FreePort()) {
    auto [cert, key] = pki.Files(pki.Leaf("P-256"), "front");
    const std::string body = "stream { server { listen 127.0.0.1:" + std::to_string(port_) +
                             " ssl reuseport;\n"
                             "  ssl_certificate " +
                             cert + "; ssl_certificate_key " + key +
                             ";\n"
                             "  proxy_pass 127.0.0.1:" +
                             std::to_string(backendPort) + "; } }\n";
    nginx_ = std::make_unique<Nginx>(pki, "front-" + std::to_string(port_), std::vector<std::string>{kStreamModule},
                                     body, std::vector<int>{port_});
  }

  // Ends nginx and with it every connection it holds.
  void Stop() { nginx_->Stop(); }
  bool Running() const { return nginx_->Running(); }
  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  std::unique_ptr<Nginx> nginx_;
};

}  // namespace zelk::dns::testing
