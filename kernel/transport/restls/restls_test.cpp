// The Restls client settings: what NewRestlsConfig accepts and refuses, and the certificate
// checks a client installs, on a test CA's chain.
#include "kernel/transport/restls/restls.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "kernel/common/testing/run_task.h"
#include "kernel/component/ca/test_certs.h"

namespace zelk::restls {
namespace {

// Given a null pointer, i2d_X509 allocates the buffer itself, so it is freed with OPENSSL_free
// once the bytes are copied.
std::string DER(X509* cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

// The upper-case hint must come back lower-cased, and "100*2" must become one step of length 100,
// spread 0 and count 2.
TEST(RestlsConfig, BuildsFromTheFiveValues) {
  auto c = NewRestlsConfig("site.test", "pw", "TLS13", "100*2", "firefox");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->ServerName, "site.test");
  EXPECT_EQ(c->VersionHint, "tls13");
  EXPECT_EQ(c->RecordScript->steps, (std::vector<ScriptStep>{{100, 0, 2}}));
  ASSERT_TRUE(c->HelloProfile);
  EXPECT_EQ(c->HelloProfile->Client, "Firefox");
  EXPECT_EQ(c->ClientFingerprint, "firefox");
  // Names the table does not know leave the profile to the handshake's Chrome 106.
  for (const char* name : {"", "none", "no-such-browser"}) {
    auto d = NewRestlsConfig("site.test", "pw", "tls12", "", name);
    ASSERT_TRUE(d) << name;
    EXPECT_FALSE(d->HelloProfile) << name;
    // The empty script stands for the default one, which has three steps.
    EXPECT_EQ(d->RecordScript->steps.size(), 3u);
  }
}

// Each row has a single bad value, so the expected error does not depend on the order in which
// NewRestlsConfig checks them.
TEST(RestlsConfig, RefusesBadValues) {
  struct Case {
    std::string hint, script, password, error;
  };
  for (const auto& c : std::vector<Case>{
           {"tls1.3", "", "pw", "invalid version hint: should be either tls12 or tls13"},
           {"", "", "pw", "invalid version hint: should be either tls12 or tls13"},
           {"tls13", "100,x", "pw", "restls script: step 2: length \"x\" is not a number"},
           {"tls12", "", "", "restls: password is required"},
       }) {
    auto r = NewRestlsConfig("site.test", c.password, c.hint, c.script, "chrome");
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// A CA and a leaf for example.test signed by it. ca_ is declared first because leaf_ is made from
// it, and chain_ holds plain pointers into both, so it is valid only as long as they are.
class RestlsChecks : public ::testing::Test {
 protected:
  ca::testing::TestCert ca_ = ca::testing::MakeCA();
  ca::testing::TestCert leaf_ = ca::testing::MakeCert({.altNames = "DNS:example.test", .keyType = "P-256"}, &ca_);
  std::vector<X509*> chain_ = {leaf_.cert.get(), ca_.cert.get()};
};

TEST_F(RestlsChecks, PinUsesTheVerificationNameOrElseTheServerName) {
  auto config = NewRestlsConfig("example.test", "pw", "tls13", "", "").value();
  EXPECT_TRUE(config.RootCAs);
  EXPECT_TRUE(config.Time);
  // A pin of the CA verifies the leaf for a name, so the name matters.
  const std::string pin = ca::CalculateFingerprint(DER(ca_.cert.get()));
  struct Case {
    std::string verifyName, serverName;
    bool ok;
  };
  // Each row pins the same config again, replacing the check before it. In the third row the
  // verification name wins over a server name that does not match; in the fourth it fails the
  // chain although the server name would match.
  for (const auto& c : std::vector<Case>{{"", "example.test", true},
                                         {"", "other.test", false},
                                         {"example.test", "other.test", true},
                                         {"other.test", "example.test", false}}) {
    ASSERT_TRUE(SetFingerprint(config, pin, c.verifyName));
    EXPECT_TRUE(config.InsecureSkipVerify);
    EXPECT_EQ(config.VerifyConnection(chain_, c.serverName).has_value(), c.ok) << c.verifyName << " " << c.serverName;
  }
  // Sixty-four hex digits are a well-formed pin, so it is accepted here and fails only when a
  // chain is checked.
  ASSERT_TRUE(SetFingerprint(config, std::string(64, 'c'), ""));
  EXPECT_EQ(config.VerifyConnection(chain_, "example.test").error().Message(), "certificate fingerprints do not match");
  // A browser name given as a pin is refused at once, with an error that points to the other
  // setting.
  EXPECT_NE(SetFingerprint(config, "chrome", "").error().Message().find("client-fingerprint"), std::string::npos);
}

TEST_F(RestlsChecks, NameCheckAgainstTheRoots) {
  auto config = NewRestlsConfig("front.test", "pw", "tls12", "", "").value();
  auto pool = std::make_shared<ca::CertPool>();
  pool->AddCert(ca_.cert.get());
  // The roots are replaced before SetNameCertVerify, which hands them to the verifier.
  config.RootCAs = pool;
  SetNameCertVerify(config, "example.test");
  EXPECT_TRUE(config.InsecureSkipVerify);
  // The leaf is for example.test, so success with front.test shows that the connection's server
  // name is ignored.
  EXPECT_TRUE(config.VerifyConnection(chain_, "front.test"));
  EXPECT_EQ(config.VerifyConnection({}, "front.test").error().Message(), "tls: no peer certificates");
  SetNameCertVerify(config, "other.test");
  EXPECT_FALSE(config.VerifyConnection(chain_, "front.test"));
}

}  // namespace
}  // namespace zelk::restls
