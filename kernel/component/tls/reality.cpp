#include "kernel/component/tls/reality.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/log/log.h"
#include "kernel/common/x25519/x25519.h"
#include "kernel/component/ca/verify.h"
#include "kernel/component/tls/engine/constants.h"
#include "kernel/component/tls/reality_auth.h"
#include "kernel/component/tls/uconn.h"
#include "kernel/ntp/clock.h"

namespace zelk::tlsclient {
namespace {

// One attempt's verifier: accepts the server's temporary certificate marked with the
// authentication key, or else a certificate that verifies as usual.
struct RealityVerifier {
  std::string serverName;
  reality::AuthKey authKey{};
  bool verified = false;
  std::shared_ptr<const ca::CertPool> roots;
  netio::Addr remote;

  Result<void> VerifyConnection(ca::PeerChain chain, const tls::ConnectionState& state) {
    log::Debugln("REALITY localAddr: {} is using X25519MLKEM768 for TLS' communication: {}", remote.String(),
                 state.group == tls::kGroupX25519MLKEM768);
    if (chain.empty()) return Failf("REALITY: no peer certificate");
    X509* leaf = chain[0];
    EVP_PKEY* key = X509_get0_pubkey(leaf);
    if (key != nullptr && EVP_PKEY_get_id(key) == EVP_PKEY_ED25519) {
      std::array<uint8_t, 32> pub{};
      size_t len = pub.size();
      const ASN1_BIT_STRING* sig = nullptr;
      X509_get0_signature(&sig, nullptr, leaf);
      if (EVP_PKEY_get_raw_public_key(key, pub.data(), &len) == 1 && len == pub.size() && sig) {
        const auto mark = reality::CertificateMark(authKey, pub);
        if (static_cast<size_t>(ASN1_STRING_length(sig)) == mark.size() &&
            CRYPTO_memcmp(ASN1_STRING_get0_data(sig), mark.data(), mark.size()) == 0) {
          verified = true;
          return {};
        }
      }
    }
    ca::TimeSource now = [] { return ntp::Now(); };
    return ca::VerifyChain(leaf, chain.subspan(1), roots.get(), serverName, now);
  }
};

// The X25519 key the authentication key comes from: the classical share's, else the X25519
// half of the hybrid share.
Result<const tls::SecretBytes*> AuthPrivateKey(const HelloState& s) {
  if (s.shares.empty()) return Failf("nil keyShareKeys");
  for (const auto& share : s.shares) {
    if (!tls::IsEcdheGroup(share->Group())) continue;
    if (const auto* k = s.X25519Key(share->Group())) return k;
    return Failf("REALITY: the key share of group {:#x} is no X25519 key", share->Group());
  }
  if (const auto* k = s.X25519Key(tls::kGroupX25519MLKEM768)) return k;
  return Failf("nil ecdheKey");
}

}  // namespace

netio::Task<Result<std::shared_ptr<tls::Conn>>> GetRealityConn(Context ctx, netio::ConnPtr conn, std::string serverName,
                                                               RealityConfig config, Profile profile) {
  co_return co_await GetRealityConnWithRoots(std::move(ctx), std::move(conn), std::move(serverName), config,
                                             std::move(profile), ca::SystemRoots());
}

netio::Task<Result<std::shared_ptr<tls::Conn>>> GetRealityConnWithRoots(Context ctx, netio::ConnPtr conn,
                                                                        std::string serverName, RealityConfig config,
                                                                        Profile profile,
                                                                        std::shared_ptr<const ca::CertPool> roots) {
  for (int attempt = 0;; ++attempt) {
    auto verifier = std::make_shared<RealityVerifier>();
    verifier->serverName = serverName;
    verifier->roots = roots;
    verifier->remote = conn->RemoteAddr();
    auto uconfig = std::make_shared<ca::TLSConfig>();
    uconfig->ServerName = serverName;
    uconfig->InsecureSkipVerify = true;
    uconfig->Time = [] { return ntp::Now(); };

    auto u = UClient(conn, uconfig, profile);
    if (auto r = u->BuildHandshakeState(); !r) co_return Fail(r.error());
    if (!config.SupportX25519MLKEM768) {
      if (auto r = BuildRemovedX25519MLKEM768HandshakeState(*u); !r) co_return Fail(r.error());
    }
    HelloState& state = *u->HandshakeState();
    auto priv = AuthPrivateKey(state);
    if (!priv) {
      if (attempt <= 2) continue;
      co_return Fail(priv.error());
    }
    if (state.hello.session_id.size() != reality::kSessionIDSize)
      co_return Failf("REALITY: the profile sends no 32-byte session id");
    auto shared = x25519::Shared(
        [&] {
          x25519::Key k{};
          std::copy_n((*priv)->View().begin(), k.size(), k.begin());
          return k;
        }(),
        config.PublicKey);
    if (!shared) co_return Failf("nil auth_key");
    auto authKey = reality::DeriveAuthKey(*shared, state.hello.random);
    OPENSSL_cleanse(shared->data(), shared->size());
    if (!authKey) co_return Fail(authKey.error());
    verifier->authKey = *authKey;

    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count();
    const auto plaintext = reality::SessionIDPlaintext(static_cast<uint64_t>(seconds), config.ShortID);
    auto seal = [key = *authKey, plaintext](std::span<uint8_t> message, std::span<uint8_t>) -> Result<void> {
      return reality::SealSessionID(key, message, plaintext);
    };
    tls::ClientHooks hooks;
    hooks.verify_certificate = [verifier](ca::PeerChain chain, const tls::ConnectionState& s) {
      return verifier->VerifyConnection(chain, s);
    };
    hooks.extra_signature_schemes = {tls::kSigEd25519};
    auto tlsConn = co_await u->Handshake(ctx, std::move(hooks), std::move(seal));
    if (!tlsConn) co_return Fail(tlsConn.error());
    log::Debugln("REALITY Authentication: {}, AEAD: {}", verifier->verified, "AES-256-GCM");
    if (verifier->verified) co_return tlsConn;

    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, realityClientFallback(*tlsConn, serverName, profile), boost::asio::detached);
    co_return Failf("REALITY authentication failed");
  }
}

}  // namespace zelk::tlsclient
