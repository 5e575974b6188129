/*
 * Reads one ClientHello and picks between finishing TLS here and relaying the connection. Serve
 * hands the hello to Authenticate, which derives a key from the server's private key and the
 * client's X25519 share, opens the session id with it and checks the time and short id. On success
 * the same key marks a fresh certificate and the engine completes the handshake. On failure the
 * bytes already read are replayed to the target, then two Pipe coroutines run, one per direction,
 * each with its own limit.
 */
#include "kernel/component/tls/realityserver/server.h"

#include <algorithm>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/netio/copy.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/component/tls/engine/constants.h"
#include "kernel/component/tls/engine/server.h"

namespace zelk::realityserver {
namespace {

namespace reality = tlsclient::reality;

// The X25519 key of the client: its X25519 share, else the X25519 half of its hybrid share.
std::optional<tls::Bytes> ClientX25519(const tls::ClientHello& hello) {
  const tls::Extension* e = tls::FindExtension(hello.extensions, tls::kExtKeyShare);
  if (!e) return std::nullopt;
  auto shares = tls::DecodeClientKeyShares(e->data);
  if (!shares) return std::nullopt;
  std::optional<tls::Bytes> hybridHalf;
  // A plain X25519 share wins wherever it stands in the list, so a hybrid share is held back until
  // the loop ends. Its 1216 bytes are a 1184-byte ML-KEM-768 key followed by the 32 X25519 bytes
  // taken here.
  for (const auto& s : *shares) {
    if (s.group == tls::kGroupX25519 && s.key_exchange.size() == 32) return s.key_exchange;
    if (s.group == tls::kGroupX25519MLKEM768 && s.key_exchange.size() == 1216 && !hybridHalf)
      hybridHalf.emplace(s.key_exchange.end() - 32, s.key_exchange.end());
  }
  return hybridHalf;
}

// An Ed25519 certificate whose signature field is the mark of the authentication key.
Result<ca::CertificatePtr> TemporaryCertificate(const reality::AuthKey& key) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                   EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_keygen(kctx.get(), &raw) != 1)
    return Failf("REALITY: key generation failed");
  ca::EvpPkeyPtr pkey(raw);
  ca::X509Ptr cert(X509_new());
  std::array<uint8_t, 32> pub{};
  size_t len = pub.size();
  // Version 2 encodes X.509 v3, and the validity runs from an hour ago to an hour ahead. Ed25519
  // takes no separate digest, hence the null one. On input len gives the room in pub.
  if (!cert || X509_set_version(cert.get(), 2) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600) || X509_set_pubkey(cert.get(), pkey.get()) != 1 ||
      X509_sign(cert.get(), pkey.get(), nullptr) <= 0 || EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1)
    return Failf("REALITY: temporary certificate failed");
  const auto mark = reality::CertificateMark(key, pub);
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, cert.get());
  // The mark goes in after X509_sign, which fills in the algorithm fields and would overwrite an
  // earlier mark. The pointer leads into cert itself, so the change lands in the certificate that
  // is sent.
  if (ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(sig), const_cast<uint8_t*>(mark.data()),
                          static_cast<int>(mark.size())) != 1)
    return Failf("REALITY: temporary certificate failed");
  auto c = std::make_shared<ca::Certificate>();
  c->Chain.push_back(std::move(cert));
  c->PrivateKey = std::move(pkey);
  return ca::CertificatePtr(std::move(c));
}

// Tokens refill at the rate up to the burst size; taking more than there are leaves a debt
// that the taker sleeps off, so a sustained transfer keeps to the rate.
class TokenBucket {
 public:
  explicit TokenBucket(const FallbackLimit& limit)
      : rate_(static_cast<double>(limit.BytesPerSec)),
        capacity_(static_cast<double>(limit.BurstBytesPerSec ? limit.BurstBytesPerSec : limit.BytesPerSec)),
        tokens_(capacity_),
        last_(std::chrono::steady_clock::now()) {}

  // How long to wait before n bytes may go.
  std::chrono::nanoseconds Take(size_t n) {
    const auto now = std::chrono::steady_clock::now();
    // The refill is worked out from the time since the last call, so no background timer is
    // needed, and idle time earns no more than capacity_.
    tokens_ = std::min(capacity_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
    last_ = now;
    tokens_ -= static_cast<double>(n);
    if (tokens_ >= 0) return {};
    // At a rate and capacity of 1000, taking 1500 from a full bucket leaves -500 and gives a wait
    // of 0.5 s. The division needs a rate above zero, which Pipe ensures by using the bucket only
    // then.
    return std::chrono::nanoseconds(static_cast<int64_t>(-tokens_ / rate_ * 1e9));
  }
  size_t Burst() const { return static_cast<size_t>(std::max(1.0, capacity_)); }

 private:
  double rate_;
  double capacity_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};

netio::Task<void> LimitedCopy(netio::ConnPtr dst, netio::ConnPtr src, FallbackLimit limit) {
  TokenBucket bucket(limit);
  std::vector<std::byte> buf(32 * 1024);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  uint64_t passed = 0;
  for (;;) {
    size_t want = buf.size();
    // Past the free part a read is held to the burst size, so one large read can't run up a long
    // debt and pause. Burst is at least 1, so the read never asks for zero bytes.
    if (passed >= limit.AfterBytes) want = std::min(want, bucket.Burst());
    auto n = co_await src->Read(std::span(buf).first(want));
    if (!n) break;
    // A read that crosses the threshold is split: with AfterBytes 1000, 900 passed and 300 read,
    // 100 bytes are free and 200 are charged.
    const uint64_t free = passed < limit.AfterBytes ? std::min<uint64_t>(*n, limit.AfterBytes - passed) : 0;
    passed += *n;
    if (*n > free) {
      // The sleep comes before the write, so the charged bytes are held back until their debt is
      // paid.
      if (auto wait = bucket.Take(static_cast<size_t>(*n - free)); wait.count() > 0) {
        timer.expires_after(wait);
        boost::system::error_code ec;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      }
    }
    if (!co_await dst->Write(std::span<const std::byte>(buf).first(*n))) break;
  }
}

netio::Task<void> Pipe(netio::ConnPtr dst, netio::ConnPtr src, FallbackLimit limit) {
  if (limit.BytesPerSec == 0) {
    (void)co_await netio::Copy(dst, src);
  } else {
    co_await LimitedCopy(dst, src, limit);
  }
  // Reached however the copy ended, so that the end of this direction is passed on to dst.
  netio::CloseWriteOrClose(dst);
}

}  // namespace

Result<Client> Authenticate(const tls::ClientHello& hello, tls::ByteView message, const Config& config,
                            std::chrono::system_clock::time_point now) {
  if (hello.session_id.size() != reality::kSessionIDSize) return Failf("REALITY: no 32-byte session id");
  auto peer = ClientX25519(hello);
  if (!peer) return Failf("REALITY: no X25519 key share");
  auto shared = x25519::Shared(config.PrivateKey, *peer);
  if (!shared) return Failf("REALITY: bad X25519 key share");
  Client c;
  auto key = reality::DeriveAuthKey(*shared, hello.random);
  // Wiped before the result is checked, so the shared secret is cleared on the failure path too.
  OPENSSL_cleanse(shared->data(), shared->size());
  if (!key) return Fail(key.error());
  c.authKey = *key;
  auto plain = reality::OpenSessionID(c.authKey, message);
  if (!plain) return Fail(plain.error());
  // Bytes 3 to 7 are a big-endian count of seconds: 00 65 00 00 00 gives 1694498816. The bytes
  // from 8 on are the short id, which has room for eight.
  for (int i = 3; i < 8; ++i) c.unixTime = c.unixTime << 8 | (*plain)[static_cast<size_t>(i)];
  std::copy(plain->begin() + 8, plain->end(), c.shortID.begin());
  const auto nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const auto diff = static_cast<int64_t>(c.unixTime) - nowSeconds;
  // The limit applies both ways and is inclusive: at 60, a client clock 60 s ahead or behind
  // passes and one 61 s off fails.
  if (config.MaxTimeDiff.count() != 0 && (diff > config.MaxTimeDiff.count() || -diff > config.MaxTimeDiff.count()))
    return Failf("REALITY: time difference {}s", diff);
  // All eight bytes must match, and an empty ShortIDs list rejects every client.
  if (std::find(config.ShortIDs.begin(), config.ShortIDs.end(), c.shortID) == config.ShortIDs.end())
    return Failf("REALITY: unknown short id");
  return c;
}

netio::Task<Result<std::shared_ptr<tls::Conn>>> Serve(netio::ConnPtr raw, std::shared_ptr<const Config> config) {
  auto first = co_await tls::ReadClientHello(*raw);
  if (!first) co_return Fail(first.error());
  auto client = Authenticate(first->hello, first->message, *config, std::chrono::system_clock::now());
  // With a name list set, a hello whose name is absent, undecodable or unlisted turns a valid
  // client into a failed one, which sends it down the relay path below.
  if (client && !config->ServerNames.empty()) {
    const auto* sni = tls::FindExtension(first->hello.extensions, tls::kExtServerName);
    auto name = sni ? tls::DecodeServerName(sni->data) : Result<std::string>(Fail(Error("no name")));
    if (!name || !config->ServerNames.contains(*name)) client = Fail(Error("REALITY: server name not accepted"));
  }
  if (client) {
    auto cert = TemporaryCertificate(client->authKey);
    // Once a client is authenticated, a certificate failure ends in an error and not in a relay.
    if (!cert) co_return Fail(cert.error());
    auto sc = std::make_shared<tls::ServerConfig>();
    sc->certificate = std::move(*cert);
    sc->extra_signature_schemes = {tls::kSigEd25519};
    sc->alpn = {"h2", "http/1.1"};
    // The hello has already been taken off raw, so it is handed over for the engine to continue
    // from.
    co_return co_await tls::Server(raw, std::move(sc), std::move(*first));
  }
  auto target = config->Dial ? co_await config->Dial(Context::Background(), "tcp", config->Target.String())
                             : co_await netio::DialTCP(config->Target);
  if (!target) co_return Fail(target.error());
  // The target must see the hello first, so it is written before either pipe starts. These bytes
  // don't count towards LimitUpload.
  auto w = co_await (*target)->Write(std::as_bytes(std::span(first->wire)));
  if (!w) co_return Fail(w.error());
  auto executor = co_await boost::asio::this_coro::executor;
  // The upload runs detached with its own references to both connections, so it can outlive this
  // coroutine, which waits for the download alone.
  boost::asio::co_spawn(executor, Pipe(*target, raw, config->LimitUpload), boost::asio::detached);
  co_await Pipe(raw, *target, config->LimitDownload);
  // A relay that went well is still reported as a failure, because there is no TLS connection to
  // give the caller.
  co_return Failf("REALITY: relayed to the target");
}

}  // namespace zelk::realityserver
