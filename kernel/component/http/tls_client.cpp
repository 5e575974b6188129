/*
 * Runs a TLS client over an existing connection without giving OpenSSL the socket: the engine
 * works on one half of a memory BIO pair, and coroutines carry bytes between the other half and
 * the raw connection. Handshake, Read and Write call the engine, and when it cannot finish they
 * pass its return code to Drive, which sends pending output, feeds in received bytes and lets the
 * loop retry. TlsClient completes the handshake before it gives out the connection, and
 * TlsClientWithin puts a time limit on that.
 */
#include "kernel/component/http/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <vector>

#include "kernel/component/ca/tls_config.h"

namespace zelk::http {
namespace {

Error SslError(std::string_view what) {
  // Takes the oldest queued error and drops the rest; an empty queue gives, for example, "tls:
  // read: unknown error".
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return Error(fmt::format("tls: {}: {}", what, text));
}

class TlsConn final : public netio::Conn {
 public:
  TlsConn(netio::ConnPtr raw, SSL* ssl) : raw_(std::move(raw)), ssl_(ssl, SSL_free) {
    BIO* inside = nullptr;
    BIO_new_bio_pair(&inside, 0, &outside_, 0);
    // The session takes over inside, while outside_ stays with this object, so the destructor
    // frees only outside_.
    SSL_set_bio(ssl, inside, inside);
    SSL_set_connect_state(ssl);
  }
  ~TlsConn() override { BIO_free(outside_); }

  netio::Task<Result<void>> Handshake() {
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so a stale entry would make a mere
      // want-read look like a failure.
      ERR_clear_error();
      int rc = SSL_do_handshake(ssl_.get());
      if (rc == 1) break;
      auto step = co_await Drive(rc, "handshake");
      if (!step) co_return Fail(step.error());
    }
    // The engine can report success with its last handshake message still in the pair; without
    // this flush the peer would have to wait for it.
    co_return co_await Flush();
  }

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override {
    if (p.empty()) co_return size_t{0};
    for (;;) {
      size_t got = 0;
      ERR_clear_error();
      int rc = SSL_read_ex(ssl_.get(), p.data(), p.size(), &got);
      if (rc == 1) co_return got;
      // The peer's close alert is a normal end of stream; it is caught here because Drive would
      // report it as a failure.
      if (SSL_get_error(ssl_.get(), rc) == SSL_ERROR_ZERO_RETURN) co_return Fail(ErrEOF());
      auto step = co_await Drive(rc, "read");
      if (!step) co_return Fail(step.error());
    }
  }

  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    size_t done = 0;
    while (done < p.size()) {
      size_t put = 0;
      ERR_clear_error();
      // After Drive the loop repeats the call with the same pointer and length, since done moves
      // only on success; OpenSSL expects this of a retried write.
      int rc = SSL_write_ex(ssl_.get(), p.data() + done, p.size() - done, &put);
      if (rc == 1) {
        done += put;
        continue;
      }
      auto step = co_await Drive(rc, "write");
      if (!step) co_return Fail(step.error());
    }
    if (auto f = co_await Flush(); !f) co_return Fail(f.error());
    co_return done;
  }

  Result<void> Close() override { return raw_->Close(); }
  netio::Addr LocalAddr() const override { return raw_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return raw_->RemoteAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return raw_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return raw_->SetWriteDeadline(t); }

 private:
  // Moves the engine's pending output to the wire.
  netio::Task<Result<void>> Flush() {
    std::vector<std::byte> out(16384);
    for (;;) {
      int n = BIO_read(outside_, out.data(), static_cast<int>(out.size()));
      if (n <= 0) co_return Result<void>{};
      auto w = co_await raw_->Write(std::span(out.data(), static_cast<size_t>(n)));
      if (!w) co_return Fail(w.error());
    }
  }

  // After an engine call that could not finish: sends what it wrote, reads what it needs.
  // OpenSSL's error queue belongs to the thread: it is read before the flush, after which the
  // task may go on on another thread.
  netio::Task<Result<void>> Drive(int rc, std::string_view what) {
    int err = SSL_get_error(ssl_.get(), rc);
    std::optional<Error> failure;
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      auto refused = ca::VerifyError(ssl_.get());
      failure = refused ? *refused : SslError(what);
      ERR_clear_error();
    }
    // Runs even when the engine has failed, so that an alert it wrote still goes out, and before
    // the read below, because the peer may be waiting for these bytes.
    if (auto f = co_await Flush(); !f) co_return Fail(f.error());
    if (failure) co_return Fail(std::move(*failure));
    // The flush has made room in the pair, so the engine can go on without input.
    if (err == SSL_ERROR_WANT_WRITE) co_return Result<void>{};
    std::byte in[16384];
    auto n = co_await raw_->Read(in);
    if (!n)
      co_return Fail(n.error().Is(ErrorKind::kEof) ? Error("tls: unexpected EOF", ErrorKind::kUnexpectedEof)
                                                   : n.error());
    size_t written = 0;
    while (written < *n) {
      int w = BIO_write(outside_, in + written, static_cast<int>(*n - written));
      if (w <= 0) co_return Fail(SslError(what));
      written += static_cast<size_t>(w);
    }
    co_return Result<void>{};
  }

  netio::ConnPtr raw_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_;
  BIO* outside_ = nullptr;
};

}  // namespace

netio::Task<Result<netio::ConnPtr>> TlsClient(netio::ConnPtr raw, std::string serverName, ca::Option option) {
  auto config = ca::GetTLSConfig(std::move(option));
  if (!config) co_return Fail(config.error());
  if ((*config)->ServerName.empty()) (*config)->ServerName = serverName;
  auto ctx = ca::NewClientContext(*config);
  if (!ctx) co_return Fail(ctx.error());
  SSL* ssl = SSL_new(ctx->get());
  if (!ssl) co_return Fail(SslError("new session"));
  // From here conn owns ssl, so the failure returns below free it.
  auto conn = std::make_shared<TlsConn>(std::move(raw), ssl);
  if (auto c = ca::ConfigureClientSSL(ssl); !c) co_return Fail(c.error());
  if (auto h = co_await conn->Handshake(); !h) co_return Fail(h.error());
  co_return netio::ConnPtr(conn);
}

netio::Task<Result<netio::ConnPtr>> TlsClientWithin(Context ctx, netio::ConnPtr raw, std::string serverName,
                                                    ca::Option option, std::chrono::milliseconds limit) {
  auto [bounded, release] = WithTimeout(ctx, limit);
  const AfterFuncGuard stop(bounded.AfterFunc([raw] { raw->Close(); }));
  auto tls = co_await TlsClient(raw, std::move(serverName), std::move(option));
  stop();
  // When ctx itself has ended, the handshake's own error is kept; the time-out replaces it only if
  // bounded alone has expired.
  if (!tls && !ctx.Err() && bounded.Err()) {
    co_return Fail(Error("TLS handshake timeout", ErrorKind::kTimeout));
  }
  co_return tls;
}

}  // namespace zelk::http
