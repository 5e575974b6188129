/*
 * Exercises the certificate pools and the configurations built on them with certificates generated
 * on the spot. The global pool is process-wide state, so tests that depend on its contents reset
 * it first and many reset it again at the end. Len, Store and a verification all trigger the
 * delayed fill, whereas adding a certificate or making a configuration does not; the tests on
 * laziness therefore ask Filled before calling any of those. Threaded tests count failures in
 * atomics and judge them after joining.
 */
#include "kernel/component/ca/ca.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "kernel/component/ca/test_certs.h"
#include "kernel/ntp/clock.h"

namespace zelk::ca {
namespace {

using namespace std::chrono_literals;
using testing::MakeCA;
using testing::MakeCert;
using testing::TestCert;

// The leaves passed here are issued directly by a root, with no intermediate between them.
Result<> VerifyLeaf(const CertPool* roots, const TestCert& leaf, std::string_view name) {
  return VerifyChain(leaf.cert.get(), {}, roots, name, nullptr);
}

// Whether the pool finds the first root of the system's bundle by its subject, as a
// verification looks an issuer up.
bool FindsASystemRoot(const CertPool& pool) {
  // Depends on the machine: without a readable bundle at libcrypto's default path the list is
  // empty and the answer is false.
  std::ifstream in(X509_get_default_cert_file());
  const std::string bundle((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto certs = ParseCertificatesPEM(bundle);
  if (certs.empty()) return false;
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), pool.Store(), certs[0].get(), nullptr) != 1) return false;
  X509_OBJECT* found =
      X509_STORE_CTX_get_obj_by_subject(ctx.get(), X509_LU_X509, X509_get_subject_name(certs[0].get()));
  // The lookup hands over a reference that must be released; freeing null does nothing, so a miss
  // needs no branch.
  X509_OBJECT_free(found);
  return found != nullptr;
}

TEST(CertPoolBuildTest, SwitchesChooseTheParts) {
  auto a = MakeCA("A"), b = MakeCA("B");
  std::string bundle = a.CertPEM() + b.CertPEM();
  auto leaf = MakeCert({.altNames = "DNS:a.test"}, &a);

  // The flags disable, so (true, true) leaves an empty pool and (true, false) leaves only the
  // bundle.
  auto none = BuildCertPool(true, true, bundle);
  EXPECT_EQ(none->Len(), 0u);
  EXPECT_FALSE(VerifyLeaf(none.get(), leaf, "a.test"));  // nothing is trusted
  auto bundleOnly = BuildCertPool(true, false, bundle);
  EXPECT_EQ(bundleOnly->Len(), 2u);
  EXPECT_TRUE(VerifyLeaf(bundleOnly.get(), leaf, "a.test"));
  auto system = BuildCertPool(false, true, bundle);
  EXPECT_TRUE(FindsASystemRoot(*system));
  EXPECT_FALSE(FindsASystemRoot(*bundleOnly));
  EXPECT_FALSE(VerifyLeaf(system.get(), leaf, "a.test"));
  // Comparing two pools avoids a fixed number of system roots: whatever that number is, the bundle
  // adds its two.
  EXPECT_EQ(BuildCertPool(false, false, bundle)->Len(), BuildCertPool(false, true, bundle)->Len() + 2);

  EXPECT_EQ(BuildBundlePool(""), nullptr);
  EXPECT_EQ(BuildBundlePool("not a certificate"), nullptr);
  EXPECT_EQ(BuildBundlePool(bundle)->Len(), 2u);
}

TEST(GlobalPoolTest, AddCertificateForms) {
  ResetCertificate();
  // Measured rather than fixed, since it varies with the machine. Len also fills the pool here, so
  // the additions below go into one that is already read.
  const size_t base = GetCertPool()->Len();
  auto a = MakeCA("A"), b = MakeCA("B"), c = MakeCA("C");

  auto empty = AddCertificate("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "certificate is empty");
  auto junk = AddCertificate("not a certificate");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().Message(), "add certificate failed");
  // Starts like a real DER certificate but breaks off after 100 bytes, so neither form can be
  // parsed.
  auto truncated = AddCertificate(c.DER().substr(0, 100));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().Message(), "add certificate failed");
  // None of the three refused inputs left anything behind.
  EXPECT_EQ(GetCertPool()->Len(), base);

  ASSERT_TRUE(AddCertificate(a.CertPEM() + b.CertPEM()));
  EXPECT_EQ(GetCertPool()->Len(), base + 2);
  ASSERT_TRUE(AddCertificate(c.DER()));
  EXPECT_EQ(GetCertPool()->Len(), base + 3);
  // Shows that the certificate added as DER is really trusted, not merely counted.
  EXPECT_TRUE(VerifyLeaf(GetCertPool().get(), MakeCert({.altNames = "DNS:c.test"}, &c), "c.test"));

  ResetCertificate();
  EXPECT_EQ(GetCertPool()->Len(), base);
}

TEST(GlobalPoolTest, ConfigurationBuiltBeforeAResetKeepsItsPool) {
  auto ca = MakeCA();
  auto leaf = MakeCert({.altNames = "DNS:example.test"}, &ca);
  ResetCertificate();
  ASSERT_TRUE(AddCertificate(ca.CertPEM()));
  // Holds the pool containing the CA. The reset that follows only makes the second configuration
  // start from a new pool, which lacks it.
  auto before = GetTLSConfig({});
  ASSERT_TRUE(before);
  ResetCertificate();
  auto after = GetTLSConfig({});
  ASSERT_TRUE(after);
  EXPECT_TRUE(VerifyLeaf((*before)->RootCAs.get(), leaf, "example.test"));
  EXPECT_FALSE(VerifyLeaf((*after)->RootCAs.get(), leaf, "example.test"));
}

TEST(GlobalPoolTest, HandshakesMayReadThePoolWhileItGrows) {
  auto ca = MakeCA();
  auto leaf = MakeCert({.altNames = "DNS:example.test"}, &ca);
  ResetCertificate();
  ASSERT_TRUE(AddCertificate(ca.CertPEM()));
  auto pool = GetCertPool();
  std::vector<TestCert> more;
  // Made before the readers start, so that the additions follow one another quickly while
  // verifications run.
  for (int i = 0; i < 40; i++) more.push_back(MakeCA("More " + std::to_string(i)));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, checks{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; t++) {
    readers.emplace_back([&] {
      while (!stop) {
        if (!VerifyLeaf(pool.get(), leaf, "example.test")) failures++;
        // Lets the main thread wait for at least 20 verifications in case the additions finish
        // before the readers get going.
        checks++;
      }
    });
  }
  for (const auto& c : more) ASSERT_TRUE(AddCertificate(c.DER()));
  while (checks < 20) std::this_thread::yield();
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(GetCertPool(), pool);  // extended in place
  ResetCertificate();
}

TEST(GlobalPoolTest, IsReadAtItsFirstVerificationNotWhenConfigurationsAreMade) {
  auto ca = MakeCA();
  auto leaf = MakeCert({.altNames = "DNS:example.test"}, &ca);
  ResetCertificate();
  ASSERT_TRUE(AddCertificate(ca.CertPEM()));
  auto plain = GetTLSConfig({});
  // Building a name verifier takes the pool too, and must not read it either.
  auto named = GetTLSConfig({.NameCertVerify = "example.test"});
  ASSERT_TRUE(plain && named);
  ASSERT_EQ((*plain)->RootCAs, GetCertPool());
  // Has to come before any Len call on this pool, as Len would fill it.
  EXPECT_FALSE(GetCertPool()->Filled());

  // The certificate added before the read is trusted beside the system roots read with it.
  ASSERT_TRUE((*named)->VerifyConnection(std::vector<X509*>{leaf.cert.get()}, "sni.other"));
  EXPECT_TRUE(GetCertPool()->Filled());
  // The one extra is the CA added before the read, so the late fill kept it.
  EXPECT_EQ(GetCertPool()->Len(), BuildCertPool(false, false, "")->Len() + 1);
  ResetCertificate();
}

TEST(GlobalPoolTest, AResetAfterACertificateChangeIsSeenByTheNextConfiguration) {
  auto first = MakeCA("First"), second = MakeCA("Second");
  auto firstLeaf = MakeCert({.altNames = "DNS:a.test"}, &first);
  auto secondLeaf = MakeCert({.altNames = "DNS:b.test"}, &second);
  ResetCertificate();
  ASSERT_TRUE(AddCertificate(first.CertPEM()));
  auto before = GetTLSConfig({});
  ASSERT_TRUE(before);
  // Forces the fill, so the reset below replaces a pool that was already in use.
  EXPECT_TRUE(VerifyLeaf((*before)->RootCAs.get(), firstLeaf, "a.test"));  // read now

  ResetCertificate();
  ASSERT_TRUE(AddCertificate(second.CertPEM()));
  auto after = GetTLSConfig({});
  ASSERT_TRUE(after);
  EXPECT_NE((*after)->RootCAs, (*before)->RootCAs);
  // The new pool already has the second CA added and still counts as unread.
  EXPECT_FALSE((*after)->RootCAs->Filled());
  EXPECT_TRUE(VerifyLeaf((*after)->RootCAs.get(), secondLeaf, "b.test"));
  EXPECT_FALSE(VerifyLeaf((*after)->RootCAs.get(), firstLeaf, "a.test"));
  ResetCertificate();
}

TEST(CertPoolTest, ConcurrentFirstUsesFillThePoolOnce) {
  auto ca = MakeCA();
  auto leaf = MakeCert({.altNames = "DNS:example.test"}, &ca);
  // Each round has a fresh pool, giving the race between first uses 20 chances to show.
  for (int round = 0; round < 20; round++) {
    std::atomic<int> fills{0};
    // Counts its own runs; a second run would show up in fills.
    CertPool pool([&](CertPool& p) {
      fills++;
      p.AppendCertsFromPEM(ca.CertPEM());
    });
    // Holds the threads back until all are started, so their first uses fall close together.
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> users;
    for (int t = 0; t < 4; t++) {
      // t is captured by value because the loop goes on changing it. Even threads make their first
      // use a verification, odd ones a Len call.
      users.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        // Every first use sees the filled pool, whichever of them runs the fill.
        const bool ok = t % 2 == 0 ? static_cast<bool>(VerifyLeaf(&pool, leaf, "example.test")) : pool.Len() == 1;
        if (!ok) failures++;
      });
    }
    go = true;
    for (auto& u : users) u.join();
    EXPECT_EQ(fills, 1);
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(pool.Filled());
  }
}

TEST(GlobalPoolTest, ConcurrentFirstUsesShareOnePool) {
  ResetCertificate();
  std::atomic<bool> go{false};
  // Each thread writes only its own element and the vector is read after the joins, so no lock is
  // needed.
  std::vector<std::shared_ptr<CertPool>> seen(4);
  std::vector<std::thread> users;
  for (size_t t = 0; t < seen.size(); t++) {
    users.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      seen[t] = GetCertPool();
      // Store counts as a first use, which is why the pool is expected to be filled at the end.
      seen[t]->Store();
    });
  }
  go = true;
  for (auto& u : users) u.join();
  for (const auto& p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_TRUE(seen[0]->Filled());
  ResetCertificate();
}

TEST(GetTLSConfigTest, CompletesTheGivenConfigurationWithTheKernelClock) {
  auto given = std::make_shared<TLSConfig>();
  given->ServerName = "example.test";
  given->NextProtos = {"h2"};
  // A large offset tells the kernel clock apart from the system clock.
  ntp::SetOffset(48h);
  auto cfg = GetTLSConfig({.TLSConfig = given});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->get(), given.get());
  EXPECT_EQ(given->ServerName, "example.test");
  EXPECT_FALSE(given->InsecureSkipVerify);
  EXPECT_FALSE(given->VerifyConnection);
  EXPECT_EQ(given->RootCAs, GetCertPool());
  ASSERT_TRUE(given->Time);
  // One hour of slack covers the time that passes between the two clock readings.
  EXPECT_GT(given->Time() - std::chrono::system_clock::now(), 47h);
  // The offset is global and would otherwise leak into later tests.
  ntp::SetOffset(0ns);

  auto zeroTrust = GetTLSConfig({.ZeroTrust = true});
  ASSERT_TRUE(zeroTrust);
  EXPECT_EQ((*zeroTrust)->RootCAs, nullptr);  // the built-in bundle is empty
}

TEST(GetTLSConfigTest, VerifierErrorsAreReturnedAsTheyAre) {
  auto pin = GetTLSConfig({.Fingerprint = "chrome"});
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error().Message(),
            "`fingerprint` is used for TLS certificate pinning. If you need to specify the "
            "browser fingerprint, use `client-fingerprint`");
  // Both halves are unusable; the expected prefix fixes that the certificate's error is the one
  // returned.
  auto key = GetTLSConfig({.Certificate = "not a certificate", .PrivateKey = "/nonexistent/key.pem"});
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().Message().starts_with("parse certificate failed, maybe format error:"));
}

// Sets up a root, an intermediate signed by it and a leaf signed by the intermediate. Only the
// root goes into the global pool, so a check succeeds only if it builds the path through the
// presented intermediate.
class GetTLSConfigVerifyTest : public ::testing::Test {
 protected:
  GetTLSConfigVerifyTest()
      : ca_(MakeCA()),
        inter_(MakeCert({.commonName = "Intermediate", .isCA = true}, &ca_)),
        leaf_(MakeCert({.altNames = "DNS:example.test"}, &inter_)),
        chain_{leaf_.cert.get(), inter_.cert.get()} {
    // Clears whatever an earlier test left before adding this fixture's root.
    ResetCertificate();
    EXPECT_TRUE(AddCertificate(ca_.CertPEM()));
  }
  ~GetTLSConfigVerifyTest() override { ResetCertificate(); }

  // The connection-verification step as a handshake with that SNI name would run it.
  Result<> Check(Option o, std::string_view sni) {
    auto cfg = GetTLSConfig(std::move(o));
    EXPECT_TRUE(cfg);
    if (!cfg) return Fail(cfg.error());
    EXPECT_TRUE((*cfg)->InsecureSkipVerify);  // the step replaces the ordinary check
    EXPECT_TRUE((*cfg)->VerifyConnection);
    if (!(*cfg)->VerifyConnection) return Fail(Error("no verification step"));
    return (*cfg)->VerifyConnection(chain_, sni);
  }

  // Declaration order is initialization order: each certificate needs its issuer made first, and
  // chain_ borrows pointers from leaf_ and inter_, so it must stay last.
  TestCert ca_, inter_, leaf_;
  std::vector<X509*> chain_;
};

TEST_F(GetTLSConfigVerifyTest, NameCertVerifyChecksTheChainEvenWhenVerificationIsSkipped) {
  auto skip = std::make_shared<TLSConfig>();
  skip->InsecureSkipVerify = true;
  EXPECT_TRUE(Check({.TLSConfig = skip, .NameCertVerify = "example.test"}, "sni.other"));
  // The reverse case: the SNI name fits the leaf, but the configured name decides and does not.
  auto other = Check({.NameCertVerify = "other.test"}, "example.test");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "x509: certificate is not valid for other.test");
}

TEST_F(GetTLSConfigVerifyTest, PinDecidesAndNameCertVerifyNamesTheLeaf) {
  // Pins the intermediate rather than the leaf, so the leaf's name is still checked: "sni.other"
  // fails below although the pin matches.
  std::string pin = CalculateFingerprint(inter_.DER());
  EXPECT_TRUE(Check({.Fingerprint = pin}, "example.test"));
  EXPECT_FALSE(Check({.Fingerprint = pin}, "sni.other"));
  // The configured name takes the place of the SNI name in both directions, turning a failure into
  // a success here and the opposite on the next line.
  EXPECT_TRUE(Check({.Fingerprint = pin, .NameCertVerify = "example.test"}, "sni.other"));
  EXPECT_FALSE(Check({.Fingerprint = pin, .NameCertVerify = "other.test"}, "example.test"));
  // The pin belongs to a new CA outside the chain while the name is right, so only the pin can
  // cause the failure.
  auto mismatch = Check({.Fingerprint = CalculateFingerprint(MakeCA().DER())}, "example.test");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), "certificate fingerprints do not match");
}

}  // namespace
}  // namespace zelk::ca
