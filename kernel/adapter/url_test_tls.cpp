#include "kernel/adapter/url_test_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <optional>
#include <vector>

#include "kernel/component/ca/tls_config.h"

namespace zelk::adapter {
namespace {

// The first queued OpenSSL error as text, or `fallback`; the queue is left empty.
std::string OpenSslError(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

class TlsConn final : public netio::Conn {
 public:
  TlsConn(netio::ConnPtr inner, SSL* ssl, BIO* in, BIO* out)
      : inner_(std::move(inner)), ssl_(ssl), in_(in), out_(out), scratch_(16 * 1024) {}
  ~TlsConn() override { SSL_free(ssl_); }

  netio::Task<Result<void>> Handshake() {
    for (;;) {
      ERR_clear_error();
      const int r = SSL_connect(ssl_);
      const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      // The error queue is this thread's: read it before the flush may move the task.
      std::optional<Error> failure;
      if (r != 1 && err != SSL_ERROR_WANT_READ) {
        if (auto refused = ca::VerifyError(ssl_)) {
          failure = Error::Wrap(fmt::format("tls: failed to verify certificate: {}", *refused), std::move(*refused));
        } else {
          failure = Error(fmt::format("tls: {}", OpenSslError("handshake failure")));
        }
        ERR_clear_error();
      }
      if (auto flushed = co_await Flush(); !flushed) co_return flushed;
      if (r == 1) co_return Result<void>{};
      if (failure) co_return Fail(std::move(*failure));
      if (auto filled = co_await Fill(); !filled) co_return filled;
    }
  }

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override {
    for (;;) {
      ERR_clear_error();
      const int r = SSL_read(ssl_, p.data(), static_cast<int>(std::min<size_t>(p.size(), 1 << 30)));
      if (r > 0) co_return static_cast<size_t>(r);
      const int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_ZERO_RETURN) co_return Fail(ErrEOF());
      if (err != SSL_ERROR_WANT_READ) co_return Failf("tls: {}", OpenSslError("read failed"));
      // Session tickets and key updates may want an answer before more data comes.
      if (auto flushed = co_await Flush(); !flushed) co_return Fail(flushed.error());
      if (auto filled = co_await Fill(); !filled) co_return Fail(filled.error());
    }
  }

  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    size_t done = 0;
    while (done < p.size()) {
      ERR_clear_error();
      const int r = SSL_write(ssl_, p.data() + done, static_cast<int>(std::min<size_t>(p.size() - done, 1 << 30)));
      if (r <= 0) co_return Failf("tls: {}", OpenSslError("write failed"));
      done += static_cast<size_t>(r);
      // The output BIO grows as needed, so every record is queued at once; send them now.
      if (auto flushed = co_await Flush(); !flushed) co_return Fail(flushed.error());
    }
    co_return p.size();
  }

  Result<void> Close() override { return inner_->Close(); }
  netio::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

 private:
  // Sends the records OpenSSL queued.
  netio::Task<Result<void>> Flush() {
    while (const size_t pending = BIO_ctrl_pending(out_)) {
      std::vector<std::byte> out(pending);
      const int n = BIO_read(out_, out.data(), static_cast<int>(out.size()));
      if (n <= 0) break;
      auto w = co_await inner_->Write(std::span<const std::byte>(out.data(), static_cast<size_t>(n)));
      if (!w) co_return Fail(w.error());
    }
    co_return Result<void>{};
  }

  // Hands the next bytes from the wire to OpenSSL.
  netio::Task<Result<void>> Fill() {
    auto n = co_await inner_->Read(scratch_);
    if (!n) co_return Fail(n.error());
    BIO_write(in_, scratch_.data(), static_cast<int>(*n));
    co_return Result<void>{};
  }

  netio::ConnPtr inner_;
  SSL* ssl_;
  BIO* in_;   // owned by ssl_
  BIO* out_;  // owned by ssl_
  std::vector<std::byte> scratch_;
};

}  // namespace

netio::Task<Result<netio::ConnPtr>> TlsClient(netio::ConnPtr conn, TlsConfigPtr config, std::string server_name) {
  if (!config) co_return Fail(Error("tls: no client settings"));
  // The connection's own copy: its server name, HTTP/1.1 as the only protocol offered.
  auto own = std::make_shared<ca::TLSConfig>(*config);
  own->ServerName = server_name;
  own->NextProtos = {"http/1.1"};
  auto ctx = ca::NewClientContext(std::move(own));
  if (!ctx) co_return Fail(ctx.error());
  SSL* ssl = SSL_new(ctx->get());
  if (ssl == nullptr) co_return Failf("tls: {}", OpenSslError("cannot create a session"));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    SSL_free(ssl);
    co_return Failf("tls: {}", OpenSslError("cannot create buffers"));
  }
  BIO_set_mem_eof_return(in, -1);  // an empty input means "wait for more", not end of stream
  SSL_set_bio(ssl, in, out);
  auto tls = std::make_shared<TlsConn>(std::move(conn), ssl, in, out);
  if (auto r = ca::ConfigureClientSSL(ssl); !r) co_return Fail(r.error());
  if (auto r = co_await tls->Handshake(); !r) co_return Fail(r.error());
  co_return netio::ConnPtr(std::move(tls));
}

}  // namespace zelk::adapter
