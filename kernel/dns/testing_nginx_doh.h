// Test support: nginx as a DNS over HTTPS front. One port speaks HTTP/2 and HTTP/1.1 over TLS
// (nginx prefers h2), one HTTP/1.1 only over TLS, one plain HTTP/1.1; every request goes on
// over HTTP/2 in the clear to a backend (a DoHFront without TLS before dnsmasq). nginx's
// access log tells, per request, the client connection's number and the protocol it spoke.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/dns/testing_nginx.h"

namespace zelk::dns::testing {

class NginxDoHFront {
 public:
  struct Logged {
    long connection = 0;
    std::string protocol;  // "HTTP/2.0", "HTTP/1.1"
    std::string uri;
  };

  // extra: further settings of the http block, such as "keepalive_timeout 1s;".
  NginxDoHFront(tls::testing::TestPki& pki, int backendPort, const std::string& extra = "")
      : h2_(FreePort()), http1_(FreePort()), plain_(FreePort()) {
    const std::string name = "doh-" + std::to_string(h2_);
    const std::string dir = pki.Dir().string() + "/" + name;
    log_ = dir + "-access.log";
    auto [cert, key] = pki.Files(pki.Leaf("P-256"), name);
    const std::string pass = " location / { grpc_pass grpc://127.0.0.1:" + std::to_string(backendPort) + "; } }\n";
    std::string body = "http {\nlog_format doh '$connection $server_protocol $request_uri';\n";
    body += "access_log " + log_ + " doh;\n" + extra + "\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      body += std::string(temp) + "_temp_path " + dir + "-" + temp + ";\n";
    }
    body += "ssl_certificate " + cert + "; ssl_certificate_key " + key + ";\n";
    body += "server { listen 127.0.0.1:" + std::to_string(h2_) + " ssl http2;" + pass;
    body += "server { listen 127.0.0.1:" + std::to_string(http1_) + " ssl;" + pass;
    body += "server { listen 127.0.0.1:" + std::to_string(plain_) + ";" + pass;
    body += "}\n";
    nginx_ =
        std::make_unique<Nginx>(pki, name, std::vector<std::string>{}, body, std::vector<int>{h2_, http1_, plain_});
  }

  bool Running() const { return nginx_->Running(); }
  std::string H2URL() const { return "https://127.0.0.1:" + std::to_string(h2_) + "/dns-query"; }
  std::string Http1URL() const { return "https://127.0.0.1:" + std::to_string(http1_) + "/dns-query"; }
  std::string PlainURL() const { return "http://127.0.0.1:" + std::to_string(plain_) + "/dns-query"; }
  int H2Port() const { return h2_; }

  // nginx writes a request's log line after the response has gone out, so a client can hold
  // its answer before the line is there: this waits up to 5 s for at least `atLeast` lines.
  std::vector<Logged> Requests(size_t atLeast = 0) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto out = ReadLog();
    while (out.size() < atLeast && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      out = ReadLog();
    }
    return out;
  }

 private:
  std::vector<Logged> ReadLog() const {
    std::vector<Logged> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      Logged l;
      if (words >> l.connection >> l.protocol >> l.uri) out.push_back(std::move(l));
    }
    return out;
  }

  int h2_, http1_, plain_;
  std::string log_;
  std::unique_ptr<Nginx> nginx_;
};

}  // namespace zelk::dns::testing
