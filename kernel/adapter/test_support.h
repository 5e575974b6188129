// Test support: a local HTTP/1.1 server on its own thread (optionally over TLS with a
// self-signed certificate) that answers HEAD requests, and an adapter that dials the
// metadata's destination directly.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kernel/api/adapters.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/component/ca/ca.h"

namespace zelk::adapter::testing {

// A self-signed certificate for 127.0.0.1 and localhost with its key.
struct TestCertificate {
  // Both handles are reference counted with OpenSSL's own free functions as deleters, so copies of
  // a TestCertificate share one key and one certificate.
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;

  // Builds the certificate in memory: a fresh P-256 key, then the fields, then the extensions,
  // then the signature. Each call makes a new key, so two results carry the same names but do not
  // verify each other.
  static TestCertificate Make() {
    TestCertificate out;
    out.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
    out.cert.reset(X509_new(), X509_free);
    X509* x = out.cert.get();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows the
    // extensions added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Offsets are seconds from now. A certificate made at 12:00 is valid from 11:00 to 13:00, and
    // a test that moves the clock by more than an hour leaves that range.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("url test"), -1, -1, 0);
    // Issuer and subject are the same name, and the signature below uses the certificate's own
    // key; together they make it self-signed.
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, out.key.get());
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1, DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      // X509_add_ext stores a copy, so ext is still owned here and has to be freed; -1 appends it
      // at the end.
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // The signature covers all fields and extensions, so it has to come after every change to x.
    if (X509_sign(x, out.key.get(), EVP_sha256()) == 0) throw std::runtime_error("sign");
    return out;
  }

  // The context takes its own references to the certificate and key, so it stays usable after this
  // TestCertificate is gone.
  std::shared_ptr<SSL_CTX> ServerContext() const {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_use_certificate(ctx.get(), cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), key.get());
    return ctx;
  }

  std::string Pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's buffer, so the text is copied out before BIO_free releases it.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }

  // The kernel's client settings with this certificate as the only root.
  std::shared_ptr<const ca::TLSConfig> ClientConfig() const {
    auto config = ca::GetTLSConfig(ca::Option{}).value();
    auto pool = std::make_shared<ca::CertPool>();
    // The pool starts empty and replaces RootCAs as a whole, so a server using a certificate from
    // another Make call is refused.
    pool->AddCert(cert.get());
    config->RootCAs = std::move(pool);
    return config;
  }
};

// Answers every request with the configured status after the configured delay, on one
// thread, one connection at a time.
class TestHttpServer {
 public:
  struct Options {
    int status = 204;
    std::chrono::milliseconds delay{0};
    bool close_after_response = false;
    std::shared_ptr<SSL_CTX> tls;  // serve TLS when set
  };

  // Sets up the listening socket and the stop pipe before the thread starts, since Serve polls
  // both from its first step. Once the constructor returns, clients can connect to port(), even
  // before the thread reaches accept.
  explicit TestHttpServer(Options options) : options_(std::move(options)) {
    int port = 0;
    listener_ = zelk::testing::BindLoopback(SOCK_STREAM, &port);
    if (listener_ < 0 || listen(listener_, 16) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
      throw std::runtime_error("test server setup failed");
    }
    port_ = static_cast<uint16_t>(port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Stops the thread, then releases the descriptors. The byte is never read, so the pipe stays
  // readable and every later poll sees the stop too, in whichever loop the thread is. Joining
  // comes before the closes because the thread still uses these descriptors until it ends.
  ~TestHttpServer() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    close(listener_);
    close(stop_[0]);
    close(stop_[1]);
  }

  uint16_t port() const { return port_; }
  std::string Url(std::string_view scheme, std::string_view path = "/generate_204") const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme, port_, path);
  }
  // Counts accepted connections, including those whose TLS handshake then fails.
  int connections() const { return connections_.load(); }
  // Returns a copy made under the lock, because the server thread may be appending meanwhile.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Waits for fd to become readable; false when the server is stopping or the wait ran out.
  bool WaitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) <= 0) return false;
    // Stopping wins when both descriptors are ready. A hang-up on fd also counts as readable, so
    // that the following read reports the end.
    return (fds[1].revents & POLLIN) == 0;
  }

  // Sleeps for ms; true when the server is stopping.
  bool Stopping(int ms) {
    // The pause is a poll on the stop pipe instead of a plain sleep, so the destructor need not
    // sit out a long delay: with a delay of 5 s it is woken as soon as the byte is written.
    pollfd stop{stop_[0], POLLIN, 0};
    return poll(&stop, 1, ms) > 0;
  }

  // Runs on thread_ and handles a connection to its end before accepting the next; further clients
  // wait in the listen backlog. A failed accept or handshake only skips that connection.
  void Serve() {
    while (WaitReadable(listener_)) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      SSL* ssl = nullptr;
      if (options_.tls) {
        ssl = SSL_new(options_.tls.get());
        SSL_set_fd(ssl, fd);
        // Waiting for the client's first handshake bytes here lets the stop pipe end the wait if
        // the client sends nothing.
        if (!WaitReadable(fd) || SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          close(fd);
          continue;
        }
      }
      Converse(fd, ssl);
      if (ssl != nullptr) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      // SSL_set_fd leaves the descriptor with its caller, so TLS connections need this close as
      // well, after SSL_shutdown has written to it.
      close(fd);
    }
  }

  // Answers requests on one connection until the peer closes, an I/O call fails, the server stops
  // or close_after_response ends it after one answer. The caller frees ssl and closes fd.
  void Converse(int fd, SSL* ssl) {
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end;
      // The blank line ends the header, and a HEAD request has no body, so everything up to it is
      // one whole request.
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        // OpenSSL may already hold decrypted bytes that no longer make the socket readable;
        // polling for them could wait forever, so the wait is skipped then.
        if (ssl == nullptr || SSL_pending(ssl) == 0) {
          if (!WaitReadable(fd)) return;
        }
        const int n = ssl != nullptr ? SSL_read(ssl, buf, sizeof(buf)) : static_cast<int>(read(fd, buf, sizeof(buf)));
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      {
        // Recorded before the delay and the answer, so requests() also shows a request whose
        // client gave up waiting.
        std::lock_guard lock(mu_);
        // The 4 keeps the closing blank line, so tests can compare the exact bytes sent.
        requests_.push_back(in.substr(0, end + 4));
      }
      // Bytes after the blank line stay in the buffer as the start of the next request.
      in.erase(0, end + 4);
      if (options_.delay.count() > 0 && Stopping(static_cast<int>(options_.delay.count()))) {
        return;
      }
      const std::string answer = fmt::format("HTTP/1.1 {} Test\r\nContent-Length: 0\r\n{}\r\n", options_.status,
                                             options_.close_after_response ? "Connection: close\r\n" : "");
      const int n = ssl != nullptr ? SSL_write(ssl, answer.data(), static_cast<int>(answer.size()))
                                   : static_cast<int>(write(fd, answer.data(), answer.size()));
      if (n <= 0 || options_.close_after_response) return;
    }
  }

  Options options_;
  int listener_ = -1;
  // The destructor writes to [1]; the server thread polls [0].
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  // Guards requests_, which the server thread fills and the test's thread reads.
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A connection of a test adapter: the socket with a chain.
class TestConn final : public api::Conn {
 public:
  TestConn(netio::ConnPtr inner, std::shared_ptr<std::atomic<bool>> closed)
      : inner_(std::move(inner)), closed_(std::move(closed)) {}
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return inner_->Read(p); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override { return inner_->Write(p); }
  // Sets the flag shared with the adapter first, so the close is recorded whatever the inner
  // connection returns.
  Result<void> Close() override {
    *closed_ = true;
    return inner_->Close();
  }
  netio::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  void AppendToChains(const api::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  api::Chain Chains() const override { return chain_; }
  api::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return inner_->RemoteAddr().String(); }

 private:
  netio::ConnPtr inner_;
  std::shared_ptr<std::atomic<bool>> closed_;
  api::Chain chain_;
};

// Dials the destination IP of the metadata straight away; remembers every destination.
class TestAdapter final : public api::ProxyAdapter {
 public:
  explicit TestAdapter(std::string name = "node") : name_(std::move(name)) {}

  std::string Addr() const override { return "127.0.0.1:1"; }
  Result<void> Close() override { return {}; }
  // Notes the destination before checking it, so dialed() also lists attempts that fail. The close
  // flag is added only after a successful dial: if the first of two dials fails, dialed() has two
  // entries and closed() has one, so their indexes need not match.
  netio::Task<Result<api::ConnPtr>> DialContext(Context, api::MetadataPtr metadata) override {
    {
      // The block releases the lock before the co_await below; a mutex must not stay locked across
      // a suspension, since the task might resume on another thread.
      std::lock_guard lock(mu_);
      dialed_.push_back(metadata->RemoteAddress());
    }
    if (!metadata->DstIP) co_return Fail(Error("no address"));
    auto conn = co_await netio::DialTCP(netio::Addr::FromIP("tcp", *metadata->DstIP, metadata->DstPort));
    if (!conn) co_return Fail(conn.error());
    // One flag is held by both the connection and the adapter, so closed() can still report on a
    // connection that has been destroyed.
    auto closed = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lock(mu_);
      closed_.push_back(closed);
    }
    co_return std::make_shared<TestConn>(std::move(*conn), std::move(closed));
  }
  bool IsL3Protocol(const api::Metadata&) override { return false; }
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context, api::MetadataPtr) override {
    co_return Fail(Error("no udp"));
  }
  Result<std::string> MarshalJSON() const override {
    // The name in this text is fixed, whatever name_ holds, so output that repeats it can be told
    // from output that uses Name().
    return std::string(R"({"type":"Socks5","id":"id-1","name":"stale"})");
  }
  std::string Name() const override { return name_; }
  api::ProxyInfo ProxyInfo() const override {
    return {.TFO = true, .Interface = "eth0", .RoutingMark = 7, .ProviderName = "sub"};
  }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  api::AdapterType Type() const override { return api::AdapterType::Socks5; }
  api::ProxyPtr Unwrap(const api::Metadata&, bool) override { return nullptr; }

  std::vector<std::string> dialed() const {
    std::lock_guard lock(mu_);
    return dialed_;
  }
  // Whether each connection it returned was closed (the sockets themselves are not kept:
  // they belong to the test's io_context).
  std::vector<bool> closed() const {
    std::lock_guard lock(mu_);
    std::vector<bool> out;
    for (const auto& c : closed_) out.push_back(c->load());
    return out;
  }

 private:
  std::string name_;
  // Guards dialed_ and closed_.
  mutable std::mutex mu_;
  std::vector<std::string> dialed_;
  std::vector<std::shared_ptr<std::atomic<bool>>> closed_;
};

}  // namespace zelk::adapter::testing
