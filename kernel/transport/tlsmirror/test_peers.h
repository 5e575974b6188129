// Test support with real peers: nginx serving a small site over TLS (TLS 1.3 with HTTP/2 and
// HTTP/1.1, and a TLS 1.2-only server with an explicit-nonce GCM suite), openssl s_server,
// gnutls-serv (TLS 1.2 GCM whose explicit nonces count from zero), and a TLSMirror server entry
// in front of any of them: it accepts connections, relays each to the
// real server and hands every hidden connection that appears to the test.
#pragma once

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/common/netio/copy.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/component/ca/ca.h"
#include "kernel/component/ca/cert_pool.h"
#include "kernel/component/ca/test_certs.h"
#include "kernel/component/ca/tls_config.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/tlsmirror/test_support.h"

namespace zelk::tlsmirror::testing {

inline constexpr const char* kNginx = "/usr/sbin/nginx";
inline constexpr const char* kCurl = "/usr/bin/curl";
inline constexpr const char* kGnutlsServ = "/usr/bin/gnutls-serv";
inline constexpr const char* kPage = "a page of the mirrored site\n";
inline constexpr size_t kBigSize = 300000;

// One CA for the process, trusted by the kernel's pool (which only grows).
// Its own name keeps it apart from the other test CAs that a test binary may trust.
inline tls::testing::TestPki& MirrorPki() {
  static tls::testing::TestPki pki("TLSMirror Test Root");
  static const bool trusted = ca::AddCertificate(pki.CA().CertPEM()).has_value();
  (void)trusted;
  return pki;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class NginxSite {
 public:
  NginxSite()
      : h2_port_(zelk::testing::FreeLoopbackPort()),
        h1_port_(zelk::testing::FreeLoopbackPort()),
        tls12_port_(zelk::testing::FreeLoopbackPort()) {
    auto& pki = MirrorPki();
    auto [ecCert, ecKey] = pki.Files(pki.Leaf("P-256"), "mirror-ec");
    auto [rsaCert, rsaKey] = pki.Files(pki.Leaf("RSA"), "mirror-rsa");
    const std::string dir = pki.Dir().string();
    name_ = "mirror-site-" + std::to_string(h2_port_);
    const std::string root = dir + "/" + name_;
    std::filesystem::create_directories(root);
    std::ofstream(root + "/index.html") << kPage;
    std::ofstream(root + "/big.bin") << std::string(kBigSize, 'b');
    error_log_ = dir + "/" + name_ + "-error.log";
    access_log_ = dir + "/" + name_ + "-access.log";
    const std::string tls13 = "  ssl_certificate " + ecCert + "; ssl_certificate_key " + ecKey +
                              "; ssl_protocols TLSv1.3; root " + root + ";\n";
    std::string conf = "user root; worker_processes 1; daemon off; pid " + dir + "/" + name_ + ".pid;\n";
    conf += "error_log " + error_log_ + " info;\nevents { worker_connections 64; }\n";
    conf += "http { log_format mirror '$server_protocol \"$request\" $status \"$http_user_agent\" \"$http_x_step\"';\n";
    conf += "  access_log " + access_log_ + " mirror; keepalive_requests 100000;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf += "  " + std::string(t) + "_temp_path " + dir + ";\n";
    conf += " server { listen 127.0.0.1:" + std::to_string(h2_port_) + " ssl http2; server_name example.test;\n" +
            tls13 + " }\n";
    conf +=
        " server { listen 127.0.0.1:" + std::to_string(h1_port_) + " ssl; server_name example.test;\n" + tls13 + " }\n";
    conf += " server { listen 127.0.0.1:" + std::to_string(tls12_port_) + " ssl; server_name example.test;\n";
    conf += "  ssl_certificate " + rsaCert + "; ssl_certificate_key " + rsaKey + "; ssl_protocols TLSv1.2;\n";
    conf += "  ssl_ciphers ECDHE-RSA-AES128-GCM-SHA256; root " + root + "; }\n}\n";
    const std::string path = pki.Write(name_ + ".conf", conf);
    process_.emplace(std::vector<std::string>{kNginx, "-e", error_log_, "-p", dir, "-c", path});
    ready_ = process_->Started() && zelk::testing::WaitTcpListening(h2_port_) &&
             zelk::testing::WaitTcpListening(h1_port_) && zelk::testing::WaitTcpListening(tls12_port_);
  }

  bool Ready() const { return ready_; }
  int H2Port() const { return h2_port_; }
  int H1Port() const { return h1_port_; }
  int Tls12Port() const { return tls12_port_; }
  std::string AccessLog() const { return ReadFile(access_log_); }
  std::string ErrorLog() const { return ReadFile(error_log_); }

 private:
  int h2_port_, h1_port_, tls12_port_;
  std::string name_, error_log_, access_log_;
  std::optional<zelk::testing::PeerProcess> process_;
  bool ready_ = false;
};

// gnutls-serv answering HTTP over TLS 1.2 with ECDHE-RSA AES-128-GCM only. Unlike OpenSSL,
// GnuTLS sends the record sequence number as the explicit nonce, so its Finished has zeros.
class GnutlsServer {
 public:
  GnutlsServer() : port_(zelk::testing::FreeLoopbackPort()) {
    auto& pki = MirrorPki();
    auto [cert, key] = pki.Files(pki.Leaf("RSA"), "mirror-gnutls");
    process_.emplace(std::vector<std::string>{
        kGnutlsServ, "--http", "-q", "-p", std::to_string(port_), "--x509certfile", cert, "--x509keyfile", key,
        "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-GCM:-KX-ALL:+ECDHE-RSA"});
    ready_ = process_->Started() && zelk::testing::WaitTcpListening(port_);
  }
  bool Ready() const { return ready_; }
  int Port() const { return port_; }

 private:
  int port_;
  std::optional<zelk::testing::PeerProcess> process_;
  bool ready_ = false;
};

// Both directions until either ends, then both connections close (a hidden connection
// handed on to the server behind the entry).
inline netio::Task<void> Join(netio::ConnPtr a, netio::ConnPtr b) {
  auto done = notify::Signal::Make();
  auto oneWay = [](netio::ConnPtr dst, netio::ConnPtr src, std::shared_ptr<notify::Signal> d) -> netio::Task<void> {
    (void)co_await netio::Copy(dst, src);
    d->Close();
  };
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, oneWay(a, b, done), boost::asio::detached);
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, oneWay(b, a, done), boost::asio::detached);
  (void)co_await done->Wait();
  (void)a->Close();
  (void)b->Close();
}

// The outcome of one accepted connection of a ServerEntry.
struct Served {
  bool hidden = false;
  std::string error;  // of ServeConnReady when no hidden connection came
};

class ServerEntry {
 public:
  using HiddenHandler = std::function<netio::Task<void>(netio::ConnPtr hidden)>;

  // Listens on a free loopback port; every connection goes on to 127.0.0.1:upstreamPort.
  static netio::Task<std::shared_ptr<ServerEntry>> Start(int upstreamPort, Config config, HiddenHandler handler) {
    auto e = std::shared_ptr<ServerEntry>(new ServerEntry());
    e->upstream_ = netio::Addr::FromIP("tcp", *netio::ParseIP("127.0.0.1"), uint16_t(upstreamPort));
    e->config_ = std::move(config);
    e->handler_ = std::move(handler);
    auto l = netio::ListenTCP(co_await boost::asio::this_coro::executor,
                              netio::Addr::FromIP("tcp", *netio::ParseIP("127.0.0.1"), 0));
    if (!l) co_return nullptr;
    e->listener_ = *l;
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, AcceptLoop(e), boost::asio::detached);
    co_return e;
  }

  netio::Addr Addr() const { return listener_->LocalAddr(); }
  uint16_t Port() const { return listener_->LocalAddr().port; }
  void Stop() { (void)listener_->Close(); }
  std::vector<Served> Outcomes() const {
    std::lock_guard lock(mu_);
    return outcomes_;
  }
  size_t Finished() const {
    std::lock_guard lock(mu_);
    return outcomes_.size();
  }
  // The hidden connections handed out that something still holds.
  size_t HiddenAlive() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& w : hidden_) n += w.expired() ? 0 : 1;
    return n;
  }

 private:
  ServerEntry() = default;

  static netio::Task<void> AcceptLoop(std::shared_ptr<ServerEntry> self) {
    for (;;) {
      auto a = co_await self->listener_->Accept();
      if (!a) co_return;
      boost::asio::co_spawn(a->executor, ServeOne(self, a->conn), boost::asio::detached);
    }
  }

  static netio::Task<void> ServeOne(std::shared_ptr<ServerEntry> self, netio::ConnPtr conn) {
    auto up = co_await netio::DialTCP(self->upstream_);
    if (!up) {
      (void)conn->Close();
      self->Record({false, up.error().Message()});
      co_return;
    }
    auto hidden = co_await ServeConnReady(Context::Background(), conn, *up, self->config_);
    if (!hidden) {
      self->Record({false, hidden.error().Message()});
      co_return;
    }
    self->Record({true, {}}, *hidden);
    co_await self->handler_(std::move(*hidden));
  }

  void Record(Served s, const netio::ConnPtr& hidden = nullptr) {
    std::lock_guard lock(mu_);
    outcomes_.push_back(std::move(s));
    if (hidden) hidden_.push_back(hidden);
  }

  netio::Addr upstream_;
  Config config_;
  HiddenHandler handler_;
  std::shared_ptr<netio::TcpListener> listener_;
  mutable std::mutex mu_;
  std::vector<Served> outcomes_;
  std::vector<std::weak_ptr<netio::Conn>> hidden_;
};

// A client configuration for the carrier server "example.test" trusted through MirrorPki.
inline ClientConfig ClientFor(std::string key = kKey) {
  (void)MirrorPki();
  ClientConfig c;
  c.PrimaryKey = std::move(key);
  c.ServerName = "example.test";
  return c;
}

}  // namespace zelk::tlsmirror::testing
