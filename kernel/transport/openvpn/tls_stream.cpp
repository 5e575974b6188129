/*
 * Runs an OpenSSL client whose input and output are memory buffers, with the control channel as
 * the carrier. New builds the context and session, Handshake must succeed before application data
 * is exchanged, and then Write and Read carry plaintext. Each operation lets OpenSSL work on the
 * buffers, sends what it produced with flush and, when it wants more input, waits for one message
 * with pull. A certificate failure is kept in verify_error_ so that lastError can report it
 * instead of OpenSSL's general text.
 */
#include "kernel/transport/openvpn/tls_stream.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "kernel/common/utils/text.h"
#include "kernel/component/ca/ossl.h"

namespace zelk::transport::openvpn {
namespace {

// OpenSSL's queued errors (the queue is cleared), or "" when there are none.
std::string QueuedErrors() { return ERR_peek_error() == 0 ? "" : ca::OpenSSLError("").substr(2); }

// Returns ok unchanged, so OpenSSL's verdict stands. Only the first failure is recorded, in the
// string that New attached to the session as app data.
int VerifyServer(int ok, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* message = static_cast<std::string*>(SSL_get_app_data(ssl));
  if (!ok && message && message->empty()) {
    const int err = X509_STORE_CTX_get_error(store);
    *message = std::string("x509: ") + X509_verify_cert_error_string(err);
  }
  return ok;
}

}  // namespace

Result<std::unique_ptr<TLSStream>> TLSStream::New(const ClientConfig& config, std::shared_ptr<ControlChannel> channel) {
  std::unique_ptr<TLSStream> s(new TLSStream());
  s->channel_ = std::move(channel);
  s->ctx_ = SSL_CTX_new(TLS_client_method());
  if (!s->ctx_) return Fail(Error(ca::OpenSSLError("openvpn tls")));
  X509_STORE* store = SSL_CTX_get_cert_store(s->ctx_);
  int certs = 0;
  {
    auto bio = ca::MemoryBio(config.CA);
    // Reads a bundle of certificates until no further one parses. The store holds its own
    // reference, so x is freed whether or not it was added.
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, x) == 1) ++certs;
      X509_free(x);
    }
    // The read that ends the loop leaves an error queued, which would otherwise show up in a later
    // message.
    ERR_clear_error();
  }
  if (certs == 0) return Fail(Error("parse openvpn ca certificate"));
  // The chain is checked against the CA alone, for server authentication; no host name.
  X509_STORE_set_purpose(store, X509_PURPOSE_SSL_SERVER);
  SSL_CTX_set_verify(s->ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifyServer);
  // Client authentication is optional: with either field blank, no client certificate is set.
  if (!utils::TrimSpace(config.Cert).empty() && !utils::TrimSpace(config.Key).empty()) {
    auto cb = ca::MemoryBio(config.Cert), kb = ca::MemoryBio(config.Key);
    X509* cert = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
    const bool ok = cert && key && SSL_CTX_use_certificate(s->ctx_, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(s->ctx_, key) == 1 && SSL_CTX_check_private_key(s->ctx_) == 1;
    // The context took its own references, and both free functions accept null, so this serves
    // success and failure alike.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
      auto detail = QueuedErrors();
      return Failf("parse client certificate/key: {}",
                   Error(detail.empty() ? "tls: failed to find any PEM data" : detail));
    }
  }
  s->ssl_ = SSL_new(s->ctx_);
  s->in_ = BIO_new(BIO_s_mem());
  s->out_ = BIO_new(BIO_s_mem());
  // An empty input buffer must mean "try again", not end of stream; this is what makes OpenSSL
  // report SSL_ERROR_WANT_READ.
  BIO_set_mem_eof_return(s->in_, -1);
  // Ownership of both buffers passes to ssl_, so the destructor does not free them separately.
  SSL_set_bio(s->ssl_, s->in_, s->out_);
  SSL_set_connect_state(s->ssl_);
  // The pointer stays valid because the stream lives on the heap and ssl_ is freed in its
  // destructor.
  SSL_set_app_data(s->ssl_, &s->verify_error_);
  return s;
}

TLSStream::~TLSStream() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
}

void TLSStream::Feed(std::span<const uint8_t> record) {
  if (!record.empty()) BIO_write(in_, record.data(), static_cast<int>(record.size()));
}

Error TLSStream::lastError(std::string_view fallback) {
  if (!verify_error_.empty()) return Error(verify_error_);
  auto text = QueuedErrors();
  return Error(text.empty() ? std::string(fallback) : text);
}

Task<Result<void>> TLSStream::flush(Context ctx) {
  if (BIO_ctrl_pending(out_) == 0) co_return Result<void>{};
  if (auto r = co_await channel_->SendAck(ctx); !r) co_return r;
  Bytes pending(BIO_ctrl_pending(out_));
  const int n = BIO_read(out_, pending.data(), static_cast<int>(pending.size()));
  // 2,500 pending bytes leave as messages of 1,100, 1,100 and 300.
  for (size_t at = 0; n > 0 && at < static_cast<size_t>(n); at += kControlChunk) {
    const size_t len = std::min(kControlChunk, static_cast<size_t>(n) - at);
    auto r = co_await channel_->Send(ctx, Opcode::P_CONTROL_V1, std::span<const uint8_t>(pending).subspan(at, len));
    if (!r) co_return Fail(std::move(r.error()));
  }
  co_return Result<void>{};
}

// Returns after one message with a payload; other opcodes and empty payloads are skipped.
Task<Result<void>> TLSStream::pull(Context ctx) {
  for (;;) {
    auto r = co_await channel_->Read(ctx);
    if (!r) co_return Fail(std::move(r.error()));
    if (r->packet.opcode == Opcode::P_CONTROL_V1 && !r->packet.payload.empty()) {
      Feed(r->packet.payload);
      co_return Result<void>{};
    }
  }
}

Task<Result<void>> TLSStream::Handshake(Context ctx) {
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so leftovers from earlier calls must
    // go first.
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_);
    const int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) {
      auto e = lastError("tls handshake failed");
      (void)co_await flush(ctx);  // the alert, so the server learns why
      co_return Failf("openvpn tls handshake: {}", e);
    }
    // Flushing comes before both exits: the server can't answer a flight it has not received, and
    // a finished handshake may still have its last records in out_.
    if (auto f = co_await flush(ctx); !f) co_return Failf("openvpn tls handshake: {}", f.error());
    if (err == SSL_ERROR_NONE) co_return Result<void>{};
    if (auto p = co_await pull(ctx); !p) co_return Failf("openvpn tls handshake: {}", p.error());
  }
}

Task<Result<void>> TLSStream::Write(Context ctx, std::span<const uint8_t> data) {
  ERR_clear_error();
  // SSL_write is not defined for zero bytes, so empty data only flushes.
  if (!data.empty() && SSL_write(ssl_, data.data(), static_cast<int>(data.size())) <= 0)
    co_return Fail(lastError("tls write failed"));
  co_return co_await flush(std::move(ctx));
}

Task<Result<Bytes>> TLSStream::Read(Context ctx) {
  for (;;) {
    ERR_clear_error();
    Bytes out(4096);
    const int n = SSL_read(ssl_, out.data(), static_cast<int>(out.size()));
    if (n > 0) {
      out.resize(static_cast<size_t>(n));
      co_return out;
    }
    const int err = SSL_get_error(ssl_, n);
    // The server closed the TLS session properly, which callers see as end of stream.
    if (err == SSL_ERROR_ZERO_RETURN) co_return Fail(ErrEOF());
    if (err != SSL_ERROR_WANT_READ) co_return Fail(lastError("tls read failed"));
    // Post-handshake messages (tickets, key updates) may want an answer.
    if (auto f = co_await flush(ctx); !f) co_return Fail(std::move(f.error()));
    if (auto p = co_await pull(ctx); !p) co_return Fail(std::move(p.error()));
  }
}

}  // namespace zelk::transport::openvpn
