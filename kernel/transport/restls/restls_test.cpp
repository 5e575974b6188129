// The certificate checks a Restls client installs, on a test CA's chain.
#include "kernel/transport/restls/restls.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "kernel/common/testing/run_task.h"
#include "kernel/component/ca/test_certs.h"

namespace zelk::restls {
namespace {

std::string DER(X509* cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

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
  for (const auto& c : std::vector<Case>{{"", "example.test", true},
                                         {"", "other.test", false},
                                         {"example.test", "other.test", true},
                                         {"other.test", "example.test", false}}) {
    ASSERT_TRUE(SetFingerprint(config, pin, c.verifyName));
    EXPECT_TRUE(config.InsecureSkipVerify);
    EXPECT_EQ(config.VerifyConnection(chain_, c.serverName).has_value(), c.ok) << c.verifyName << " " << c.serverName;
  }
  ASSERT_TRUE(SetFingerprint(config, std::string(64, 'c'), ""));
  EXPECT_EQ(config.VerifyConnection(chain_, "example.test").error().Message(), "certificate fingerprints do not match");
  EXPECT_NE(SetFingerprint(config, "chrome", "").error().Message().find("client-fingerprint"), std::string::npos);
}

TEST_F(RestlsChecks, NameCheckAgainstTheRoots) {
  auto config = NewRestlsConfig("front.test", "pw", "", "", "").value();
  auto pool = std::make_shared<ca::CertPool>();
  pool->AddCert(ca_.cert.get());
  config.RootCAs = pool;
  SetNameCertVerify(config, "example.test");
  EXPECT_TRUE(config.InsecureSkipVerify);
  EXPECT_TRUE(config.VerifyConnection(chain_, "front.test"));
  EXPECT_EQ(config.VerifyConnection({}, "front.test").error().Message(), "tls: no peer certificates");
  SetNameCertVerify(config, "other.test");
  EXPECT_FALSE(config.VerifyConnection(chain_, "front.test"));
}

TEST(Restls, HandshakeIsNotAvailable) {
  auto r = zelk::testing::RunTask([]() -> netio::Task<Result<netio::ConnPtr>> {
    co_return co_await NewRestls(Context::Background(), nullptr, ClientConfig{});
  });
  EXPECT_EQ(r.error().Message(), "restls: transport not available");
}

}  // namespace
}  // namespace zelk::restls
