// The MASQUE client's TLS settings: the login certificate made from its key, and the server
// trusted by its pinned ECDSA key alone.
#include "kernel/transport/masque/tls_config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>

namespace zelk::masque {
namespace {

// Any type other than "RSA" gives a P-256 key, and each call makes a new one.
ca::EvpPkeyPtr Key(const char* type) {
  // The key size is read as a size_t from variable arguments, so a plain int must not be passed
  // here.
  if (std::string_view(type) == "RSA") return ca::EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  return ca::EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

// A self-signed certificate for any key (GenerateCert takes EC keys only).
ca::X509Ptr SelfSigned(EVP_PKEY* k) {
  ca::X509Ptr c(X509_new());
  X509_gmtime_adj(X509_getm_notBefore(c.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 3600);
  X509_set_pubkey(c.get(), k);
  X509_sign(c.get(), k, EVP_sha256());
  return c;
}

TEST(MasqueTls, TheLoginCertificate) {
  auto k = Key("EC");
  auto cert = GenerateCert(k.get());
  ASSERT_TRUE(cert);
  ASSERT_EQ((*cert)->Chain.size(), 1u);
  X509* c = (*cert)->Chain[0].get();
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(c)), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(c)), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(c)), 0);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(c), k.get()), 1);
  // The signature checks out under the certificate's own key, which is what makes it self-signed.
  EXPECT_EQ(X509_verify(c, k.get()), 1);
  int days = -1, seconds = -1;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(c), X509_get0_notAfter(c)), 1);
  // The difference comes split into days and left-over seconds, so both are added up: one day and
  // 0 seconds make 86,400.
  EXPECT_EQ(days * 86400 + seconds, 86400);
  // An RSA key could sign a certificate, so this refusal comes from the check of the key's type.
  auto rsa = Key("RSA");
  auto refused = GenerateCert(rsa.get());
  ASSERT_FALSE(refused);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(refused.error().Message().rfind("failed to generate cert: ", 0), 0u);
}

TEST(MasqueTls, TheServerIsTrustedByItsPinnedKey) {
  // Four separate keys: the client's own, the one it trusts, another of the same kind and one of
  // another kind.
  auto mine = Key("EC"), pinned = Key("EC"), other = Key("EC"), rsa = Key("RSA");
  auto cfg = PrepareTlsConfig(mine.get(), pinned.get(), "masque.example.test", false);
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)->ServerName, "masque.example.test");
  EXPECT_EQ((*cfg)->NextProtos, std::vector<std::string>{"h3"});
  EXPECT_TRUE((*cfg)->InsecureSkipVerify);
  ASSERT_TRUE((*cfg)->GetClientCertificate);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey((*cfg)->GetClientCertificate()->Chain[0].get()), mine.get()), 1);
  struct Case {
    EVP_PKEY* server;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {pinned.get(), ""},
           {other.get(), "x509: no valid chains built: remote endpoint has a different public key than what we trust"},
           {rsa.get(), "x509: cannot verify signature: algorithm unimplemented"}}) {
    auto cert = SelfSigned(c.server);
    // The chain holds bare pointers, so the certificate must stay alive until the callback has
    // returned.
    X509* chain[] = {cert.get()};
    auto r = (*cfg)->VerifyConnection(ca::PeerChain(chain), "masque.example.test");
    // Success is turned into an empty text, so one comparison serves both the passing and the
    // failing cases.
    EXPECT_EQ(r ? "" : r.error().Message(), c.error);
  }
  // Every certificate the server sends must carry the key: a chain with a CA fails.
  auto leaf = SelfSigned(pinned.get()), ca = SelfSigned(other.get());
  // The leaf has the pinned key and would pass alone; the second certificate, with another key, is
  // what fails the chain.
  X509* chain[] = {leaf.get(), ca.get()};
  EXPECT_FALSE((*cfg)->VerifyConnection(ca::PeerChain(chain), "masque.example.test"));
  auto skip = PrepareTlsConfig(mine.get(), pinned.get(), "s", true);
  ASSERT_TRUE(skip);
  // With skipVerify the settings come back before the callback is set, so the pinned key is not
  // used.
  EXPECT_FALSE((*skip)->VerifyConnection);
}

}  // namespace
}  // namespace zelk::masque
