/*
 * Checks chain verification, fingerprint pinning and the fixed-name verifier against a small
 * certificate tree: a root signs an intermediate, which signs a current leaf and an expired one.
 * Chains are passed leaf first without the root, so acceptance depends on a pool or a pin
 * supplying the trust anchor. Several tests compare whole error texts, so a changed wording fails
 * here. Validity dates are tested by handing in a clock that runs behind, not by waiting.
 */
#include "kernel/component/ca/verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "kernel/component/ca/test_certs.h"

namespace zelk::ca {
namespace {

using namespace std::chrono_literals;
using testing::CertFields;
using testing::MakeCert;
using testing::TestCert;

class VerifyTest : public ::testing::Test {
 protected:
  // Only the root enters the pool; the leaves hang off the intermediate, so they verify only when
  // the intermediate is supplied too.
  VerifyTest()
      // The CAs are valid for days either side, so that only the leaves' dates matter.
      : root_(MakeCert({.commonName = "Root", .isCA = true, .notBefore = -72h, .notAfter = 72h})),
        inter_(MakeCert({.commonName = "Intermediate", .isCA = true, .notBefore = -72h, .notAfter = 72h}, &root_)),
        leaf_(MakeCert({.commonName = "leaf", .altNames = "DNS:example.test,IP:127.0.0.1"}, &inter_)),
        expired_(MakeCert({.commonName = "old", .altNames = "DNS:example.test", .notBefore = -48h, .notAfter = -24h},
                          &inter_)) {
    pool_.AddCert(root_.cert.get());
  }

  // Returns borrowed pointers: the certificates stay owned by the fixture. Index 0 must be the
  // leaf, since the verifiers take the chain in the order a peer sends it.
  std::vector<X509*> Chain(const TestCert& leaf) { return {leaf.cert.get(), inter_.cert.get()}; }
  std::string Pin(const TestCert& c) { return CalculateFingerprint(c.DER()); }

  // Declaration order is initialization order: root_ must come before inter_, and inter_ before
  // both leaves, because each is signed through a pointer to its issuer.
  TestCert root_, inter_, leaf_, expired_;
  CertPool pool_;
};

TEST_F(VerifyTest, ChainAgainstPoolNameAndTime) {
  auto chain = Chain(leaf_);
  // A view into `chain`, not a copy, so `chain` must stay unchanged while it is used.
  PeerChain rest = PeerChain(chain).subspan(1);
  EXPECT_TRUE(VerifyChain(leaf_.cert.get(), rest, &pool_, "example.test", nullptr));
  EXPECT_TRUE(VerifyChain(leaf_.cert.get(), rest, &pool_, "127.0.0.1", nullptr));
  EXPECT_TRUE(VerifyChain(leaf_.cert.get(), rest, &pool_, "", nullptr));  // no name check

  auto wrongName = VerifyChain(leaf_.cert.get(), rest, &pool_, "other.test", nullptr);
  ASSERT_FALSE(wrongName);
  EXPECT_EQ(wrongName.error().Message(), "x509: certificate is not valid for other.test");
  EXPECT_FALSE(VerifyChain(leaf_.cert.get(), rest, &pool_, "127.0.0.2", nullptr));

  CertPool empty;
  // An empty pool trusts nothing, whereas a null pool would mean the system roots.
  auto unknown = VerifyChain(leaf_.cert.get(), rest, &empty, "example.test", nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "x509: unable to get local issuer certificate");

  // The leaf alone, without the intermediate that links it to the root.
  EXPECT_FALSE(VerifyChain(leaf_.cert.get(), {}, &pool_, "example.test", nullptr));

  auto old = Chain(expired_);
  auto expired = VerifyChain(expired_.cert.get(), PeerChain(old).subspan(1), &pool_, "example.test", nullptr);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message(), "x509: certificate has expired");
  // Judged by a clock that is 36 hours behind, the old leaf is valid and the new one not yet.
  TimeSource past = [] { return std::chrono::system_clock::now() - 36h; };
  // 36 hours ago lies between the old leaf's limits of 48 and 24 hours ago, and inside the CAs' 72
  // hours, so no issuer's date interferes.
  EXPECT_TRUE(VerifyChain(expired_.cert.get(), PeerChain(old).subspan(1), &pool_, "example.test", past));
  auto early = VerifyChain(leaf_.cert.get(), rest, &pool_, "example.test", past);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "x509: certificate is not yet valid");
}

TEST_F(VerifyTest, FingerprintTextForms) {
  std::string pin = Pin(leaf_);
  ASSERT_EQ(pin.size(), 64u);
  ASSERT_TRUE(std::all_of(pin.begin(), pin.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  std::string upperColons;
  // Rewrites the pin as upper-case pairs with a colon before each pair but the first: "ab12" would
  // become "AB:12", and the 64 digits become 95 characters.
  for (size_t i = 0; i < pin.size(); i += 2) {
    if (i) upperColons += ':';
    upperColons += static_cast<char>(std::toupper(pin[i]));
    upperColons += static_cast<char>(std::toupper(pin[i + 1]));
  }
  auto chain = Chain(leaf_);
  for (const std::string& text : {pin, upperColons, "  " + upperColons + "\n"}) {
    auto v = NewFingerprintVerifier(text, nullptr);
    ASSERT_TRUE(v) << text;
    EXPECT_TRUE((*v)(chain, "example.test")) << text;
  }

  struct Case {
    std::string text, message;
  };
  const std::string hint =
      "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser "
      "fingerprint, use `client-fingerprint`";
  const std::string length = "fingerprint string length error,need sha256 fingerprint";
  // The cases pin down which complaint wins. "chrome120" has nine characters, yet the bad byte 'h'
  // is reported and not the odd length. 62 and 66 digits decode well and fail on length, while 63
  // digits fail in decoding.
  const std::vector<Case> cases = {
      {"chrome", hint},
      {"randomized", hint},
      {"chrome120", "fingerprint string decode error: encoding/hex: invalid byte: U+0068 'h'"},
      {pin.substr(0, 62), length},
      {pin + "ab", length},
      {pin.substr(1), "fingerprint string decode error: encoding/hex: odd length hex string"},
  };
  for (const auto& c : cases) {
    // A bad pin is refused when the verifier is made, before any chain is seen.
    auto v = NewFingerprintVerifier(c.text, nullptr);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().Message(), c.message);
  }
}

TEST_F(VerifyTest, PinnedLeafIsAcceptedAsIs) {
  auto old = Chain(expired_);
  auto v = NewFingerprintVerifier(Pin(expired_), nullptr);
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)(old, "wrong.name"));  // expired and for another name: the pin decides

  // The root did sign this chain's intermediate, but a pin is compared only with the certificates
  // sent.
  auto other = NewFingerprintVerifier(Pin(root_), nullptr);  // not in the chain
  ASSERT_TRUE(other);
  auto r = (*other)(Chain(leaf_), "example.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "certificate fingerprints do not match");
}

TEST_F(VerifyTest, PinnedIntermediateStillChecksTheLeaf) {
  // The intermediate is not self-signed, yet as the pinned certificate it must serve as the only
  // root; the fixture's pool plays no part.
  auto v = NewFingerprintVerifier(Pin(inter_), nullptr);
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)(Chain(leaf_), "example.test"));
  auto wrongName = (*v)(Chain(leaf_), "other.test");
  ASSERT_FALSE(wrongName);
  EXPECT_EQ(wrongName.error().Message(), "x509: certificate is not valid for other.test");
  auto expired = (*v)(Chain(expired_), "example.test");
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message(), "x509: certificate has expired");
  // The verifier's clock decides validity.
  auto past = NewFingerprintVerifier(Pin(inter_), [] { return std::chrono::system_clock::now() - 36h; });
  ASSERT_TRUE(past);
  EXPECT_TRUE((*past)(Chain(expired_), "example.test"));
}

TEST_F(VerifyTest, NameVerifier) {
  auto roots = std::make_shared<CertPool>();
  roots->AddCert(root_.cert.get());
  auto v = NewNameCertVerifier(roots, "example.test", nullptr);
  EXPECT_TRUE(v(Chain(leaf_)));
  // An empty chain has no leaf to look at, so it must yield an error of its own.
  auto empty = v({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "tls: no peer certificates");
  EXPECT_FALSE(NewNameCertVerifier(roots, "other.test", nullptr)(Chain(leaf_)));
  EXPECT_FALSE(v(Chain(expired_)));
  // Without a pool of its own it trusts the system roots, which do not know this root.
  EXPECT_FALSE(NewNameCertVerifier(nullptr, "example.test", nullptr)(Chain(leaf_)));
}

}  // namespace
}  // namespace zelk::ca
