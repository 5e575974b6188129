/*
 * Checks a server's certificate chain against a pool of trusted roots, a host name and a clock,
 * with OpenSSL's verifier doing the work inside VerifyChain. The two verifier factories return
 * closures that hold what they need by value, so they can run in later handshakes. The name
 * verifier passes the peer's chain straight to VerifyChain, while the fingerprint verifier calls
 * it only when the matching certificate lies above the leaf. Failures come back as error results
 * with a readable message.
 */
#include "kernel/component/ca/verify.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "kernel/common/utils/hex.h"
#include "kernel/common/utils/text.h"

namespace zelk::ca {
namespace {

using Digest = std::array<uint8_t, 32>;

bool CertDigest(X509* cert, Digest& out) {
  unsigned int len = 0;
  return X509_digest(cert, EVP_sha256(), out.data(), &len) == 1 && len == out.size();
}

using utils::TrimSpace;

// Browser profile names: a pin that is one of them was meant for the ClientHello profile.
constexpr std::array<std::string_view, 10> kClientFingerprintNames = {
    "chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "random", "randomized"};

}  // namespace

bool IsIPLiteral(std::string_view name) {
  // inet_pton needs a terminated string, hence the copy; 16 bytes hold an IPv6 address, the larger
  // of the two forms.
  std::string s(name);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

Result<> VerifyChain(X509* leaf, PeerChain intermediates, const CertPool* roots, std::string_view name,
                     const TimeSource& time) {
  // Keeps the system pool alive until the function returns, as roots is only a raw pointer to it.
  std::shared_ptr<const CertPool> system;
  if (!roots) {
    system = SystemRoots();
    roots = system.get();
  }
  if (!leaf || !roots->Store()) return Failf("x509: no certificate to verify");
  // The stack borrows the certificates: sk_X509_free below releases the list and leaves them to
  // their owner.
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (X509* c : intermediates) sk_X509_push(untrusted, c);
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  Result<> result;
  if (!ctx || X509_STORE_CTX_init(ctx.get(), roots->Store(), leaf, untrusted) != 1) {
    result = Fail(Error(OpenSSLError("x509: verification setup failed")));
  } else {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    // Every certificate of a pool is a trust anchor, self-signed or not.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    if (time) {
      X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(time()));
    }
    // If the name cannot be set, the check must fail here; going on would verify the chain with no
    // name to match.
    bool nameOk = true;
    if (!name.empty()) {
      std::string n(name);
      if (IsIPLiteral(name)) {
        nameOk = X509_VERIFY_PARAM_set1_ip_asc(param, n.c_str()) == 1;
      } else {
        // Names are matched against the subject alternative names only.
        X509_VERIFY_PARAM_set_hostflags(param,
                                        X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        nameOk = X509_VERIFY_PARAM_set1_host(param, n.data(), n.size()) == 1;
      }
    }
    if (!nameOk) {
      result = Failf("x509: cannot verify a certificate for the name {}", name);
    } else if (X509_verify_cert(ctx.get()) != 1) {
      int err = X509_STORE_CTX_get_error(ctx.get());
      if (err == X509_V_ERR_HOSTNAME_MISMATCH || err == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        result = Failf("x509: certificate is not valid for {}", name);
      } else {
        result = Failf("x509: {}", X509_verify_cert_error_string(err));
      }
    }
  }
  sk_X509_free(untrusted);
  // The queue belongs to the thread, and entries left in it could be taken for errors of the next
  // TLS call.
  ERR_clear_error();
  return result;
}

std::string CalculateFingerprint(std::string_view der) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), d.data(), &len, EVP_sha256(), nullptr);
  return utils::EncodeHex(d);
}

Result<FingerprintVerifier> NewFingerprintVerifier(std::string_view fingerprint, TimeSource time) {
  if (std::find(kClientFingerprintNames.begin(), kClientFingerprintNames.end(), fingerprint) !=
      kClientFingerprintNames.end()) {
    return Fail(
        Error("`fingerprint` is used for TLS certificate pinning. If you need to specify the browser "
              "fingerprint, use `client-fingerprint`"));
  }
  // Accepts the colon form too: 32 byte pairs with 31 colons are 95 characters, which shrink to 64
  // digits and decode to 32 bytes.
  std::string text(fingerprint);
  std::erase(text, ':');
  auto bytes = utils::DecodeHex(TrimSpace(text));
  if (!bytes) return Failf("fingerprint string decode error: {}", bytes.error());
  if (bytes->size() != Digest{}.size()) {
    return Fail(Error("fingerprint string length error,need sha256 fingerprint"));
  }
  Digest pin{};
  std::copy(bytes->begin(), bytes->end(), pin.begin());
  return FingerprintVerifier([pin, time = std::move(time)](PeerChain chain, std::string_view serverName) -> Result<> {
    for (size_t i = 0; i < chain.size(); i++) {
      Digest d{};
      if (!CertDigest(chain[i], d) || d != pin) continue;
      if (i == 0) return {};  // the pinned leaf itself: nothing else to check
      // A pinned certificate above the leaf becomes the sole root, so the leaf must still chain to
      // it and pass the name and time checks. For i = 2, subspan(1, 2) passes chain[1] and
      // chain[2]; later certificates are left out.
      CertPool only;
      only.AddCert(chain[i]);
      return VerifyChain(chain[0], chain.subspan(1, i), &only, serverName, time);
    }
    return Fail(Error("certificate fingerprints do not match"));
  });
}

// The name is fixed here and not taken from the connection; null roots mean the system roots, as
// in VerifyChain.
NameCertVerifier NewNameCertVerifier(std::shared_ptr<const CertPool> roots, std::string name, TimeSource time) {
  return [roots = std::move(roots), name = std::move(name), time = std::move(time)](PeerChain chain) -> Result<> {
    if (chain.empty()) return Fail(Error("tls: no peer certificates"));
    return VerifyChain(chain[0], chain.subspan(1), roots.get(), name, time);
  };
}

}  // namespace zelk::ca
