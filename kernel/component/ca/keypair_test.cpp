#include "kernel/component/ca/keypair.h"

#include <openssl/ec.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "kernel/api/path.h"
#include "kernel/component/ca/test_certs.h"
#include "kernel/component/ca/verify.h"

namespace zelk::ca {
namespace {

using namespace std::chrono_literals;
using testing::MakeCA;
using testing::MakeCert;
using testing::TestCert;
namespace fs = std::filesystem;

void WriteFile(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::trunc);
  out << text;
}

bool SameLeaf(const CertificatePtr& c, const TestCert& t) {
  return c && !c->Chain.empty() && X509_cmp(c->Chain.front().get(), t.cert.get()) == 0;
}

// A temporary home directory for the kernel's path record.
class KeyPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ca_keypair_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    fs::create_directory(home_);
    old_home_ = api::Path().HomeDir();
    api::Path().SetHomeDir(home_.string());
  }
  void TearDown() override {
    api::Path().SetHomeDir(old_home_);
    fs::remove_all(root_);
  }

  std::string NotSafe(const fs::path& p) {
    return "path is not subpath of home directory or SAFE_PATHS: " + p.string() + " \n allowed paths: [" +
           home_.string() + "]";
  }

  fs::path root_, home_;
  std::string old_home_;
  TestCert ca_ = MakeCA();
};

TEST_F(KeyPairTest, EmptyTextsGiveAFreshSelfSignedRSAPair) {
  auto a = NewTLSKeyPairLoader("", "");
  auto b = NewTLSKeyPairLoader("", "");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  CertificatePtr ca = (*a)(), cb = (*b)();
  ASSERT_TRUE(ca && cb);
  EXPECT_EQ(EVP_PKEY_get_base_id(ca->PrivateKey.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(ca->PrivateKey.get()), 2048);
  EXPECT_NE(X509_cmp(ca->Chain[0].get(), cb->Chain[0].get()), 0);
  EXPECT_EQ((*a)(), ca);  // an inline loader answers with its one certificate
}

TEST_F(KeyPairTest, InlinePEM) {
  auto leaf = MakeCert({.altNames = "DNS:example.test"}, &ca_);
  auto loader = NewTLSKeyPairLoader(leaf.CertPEM() + ca_.CertPEM(), leaf.KeyPEM());
  ASSERT_TRUE(loader);
  auto cert = (*loader)();
  ASSERT_TRUE(SameLeaf(cert, leaf));
  ASSERT_EQ(cert->Chain.size(), 2u);
  EXPECT_EQ(X509_cmp(cert->Chain[1].get(), ca_.cert.get()), 0);
}

TEST_F(KeyPairTest, FilesInsideAndOutsideTheHomeDirectory) {
  auto leaf = MakeCert({}, &ca_);
  auto other = MakeCert({}, &ca_);
  WriteFile(home_ / "cert.pem", leaf.CertPEM());
  WriteFile(home_ / "key.pem", leaf.KeyPEM());
  WriteFile(root_ / "outside.pem", leaf.CertPEM());
  WriteFile(home_ / "other-key.pem", other.KeyPEM());

  auto relative = NewTLSKeyPairLoader("cert.pem", "key.pem");
  ASSERT_TRUE(relative) << relative.error().Message();
  EXPECT_TRUE(SameLeaf((*relative)(), leaf));
  auto absolute = NewTLSKeyPairLoader((home_ / "cert.pem").string(), (home_ / "key.pem").string());
  ASSERT_TRUE(absolute);
  EXPECT_TRUE(SameLeaf((*absolute)(), leaf));

  const std::string prefix =
      "parse certificate failed, maybe format error:tls: no certificate in the certificate "
      "input, or path error: ";
  struct Case {
    std::string cert, key, pathError;
  };
  const std::vector<Case> cases = {
      {"../outside.pem", "key.pem", NotSafe(root_ / "outside.pem")},
      {"cert.pem", (root_ / "outside.pem").string(), NotSafe(root_ / "outside.pem")},
      {"sub/../../outside.pem", "key.pem", NotSafe(root_ / "outside.pem")},
      {"missing.pem", "key.pem", "open " + (home_ / "missing.pem").string() + ": No such file or directory"},
      {"cert.pem", "other-key.pem", "tls: private key does not match public key"},
      {"key.pem", "key.pem", "tls: no certificate in the certificate input"},
  };
  for (const auto& c : cases) {
    auto r = NewTLSKeyPairLoader(c.cert, c.key);
    ASSERT_FALSE(r) << c.cert << " " << c.key;
    EXPECT_EQ(r.error().Message(), prefix + c.pathError);
  }
  // Inline text that is neither PEM nor a file: the PEM error comes first.
  auto pem = NewTLSKeyPairLoader(leaf.CertPEM(), "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  ASSERT_FALSE(pem);
  EXPECT_TRUE(pem.error().Message().starts_with(
      "parse certificate failed, maybe format error:tls: no readable private key in the key "
      "input, or path error: open "))
      << pem.error().Message();
}

TEST_F(KeyPairTest, ChangedFilesReloadAndABrokenPairKeepsTheLastGoodOne) {
  auto first = MakeCert({}, &ca_), second = MakeCert({}, &ca_), third = MakeCert({}, &ca_);
  WriteFile(home_ / "cert.pem", first.CertPEM());
  WriteFile(home_ / "key.pem", first.KeyPEM());
  auto loader = NewTLSKeyPairLoader("cert.pem", "key.pem");
  ASSERT_TRUE(loader);
  ASSERT_TRUE(SameLeaf((*loader)(), first));

  auto waitFor = [&](const TestCert& want) {
    auto start = std::chrono::steady_clock::now();
    while (!SameLeaf((*loader)(), want)) {
      if (std::chrono::steady_clock::now() - start > 5s) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  };
  auto written = std::chrono::steady_clock::now();
  WriteFile(home_ / "key.pem", second.KeyPEM());
  WriteFile(home_ / "cert.pem", second.CertPEM());
  EXPECT_TRUE(SameLeaf((*loader)(), first));  // not before the quiet time
  ASSERT_TRUE(waitFor(second));
  EXPECT_GE(std::chrono::steady_clock::now() - written, 100ms);

  WriteFile(home_ / "key.pem", "broken");
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(SameLeaf((*loader)(), second));

  // Replaced by renames, as editors and deploy tools do.
  WriteFile(home_ / "cert.tmp", third.CertPEM());
  WriteFile(home_ / "key.tmp", third.KeyPEM());
  fs::rename(home_ / "key.tmp", home_ / "key.pem");
  fs::rename(home_ / "cert.tmp", home_ / "cert.pem");
  ASSERT_TRUE(waitFor(third));
}

TEST_F(KeyPairTest, LoadCertificates) {
  auto other = MakeCA("Other");
  auto pem = LoadCertificates(ca_.CertPEM() + other.CertPEM());
  ASSERT_TRUE(pem);
  EXPECT_EQ((*pem)->Len(), 2u);

  WriteFile(home_ / "cas.pem", ca_.CertPEM());
  WriteFile(home_ / "key-only.pem", ca_.KeyPEM());
  auto file = LoadCertificates("cas.pem");
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)->Len(), 1u);
  auto leaf = MakeCert({.altNames = "DNS:client.test"}, &ca_);
  EXPECT_TRUE(VerifyChain(leaf.cert.get(), {}, file->get(), "client.test", nullptr));
  auto keyOnly = LoadCertificates("key-only.pem");
  ASSERT_TRUE(keyOnly);
  EXPECT_EQ((*keyOnly)->Len(), 0u);

  auto missing = LoadCertificates("nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "parse certificate failed, maybe format error:invalid certificate: nothing, or path "
            "error: open " +
                (home_ / "nothing").string() + ": No such file or directory");
  auto outside = LoadCertificates("../cas.pem");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(),
            "parse certificate failed, maybe format error:invalid certificate: ../cas.pem, or "
            "path error: " +
                NotSafe(root_ / "cas.pem"));
}

TEST(RandomKeyPairTest, KeyTypes) {
  struct Case {
    std::string word;
    int keyId;
    int bits;
  };
  const std::vector<Case> cases = {
      {"rsa", EVP_PKEY_RSA, 2048},        {"p256", EVP_PKEY_EC, 256},   {"p384", EVP_PKEY_EC, 384},
      {"ed25519", EVP_PKEY_ED25519, 256}, {"P256", EVP_PKEY_RSA, 2048},  // words are exact
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    auto pair = NewRandomTLSKeyPair(c.word);
    ASSERT_TRUE(pair);
    EXPECT_TRUE(pair->CertPEM.starts_with("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_TRUE(pair->KeyPEM.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    auto cert = X509KeyPair(pair->CertPEM, pair->KeyPEM);
    ASSERT_TRUE(cert) << cert.error().Message();
    X509* x = (*cert)->Chain.at(0).get();
    EXPECT_EQ(EVP_PKEY_get_base_id((*cert)->PrivateKey.get()), c.keyId);
    EXPECT_EQ(EVP_PKEY_get_bits((*cert)->PrivateKey.get()), c.bits);
    EXPECT_EQ(pair->Fingerprint, CalculateFingerprint(CertificateDER(x)));
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x)), 1);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 0);
    // Valid from a year ago to a year ahead.
    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
    EXPECT_EQ(days, 730);
    // Self-signed.
    EXPECT_EQ(X509_verify(x, (*cert)->PrivateKey.get()), 1);
  }
}

TEST(ClientAuthTypeTest, Words) {
  const std::vector<std::pair<std::string, ClientAuthType>> cases = {
      {"request", ClientAuthType::kRequestClientCert},
      {"require-any", ClientAuthType::kRequireAnyClientCert},
      {"verify-if-given", ClientAuthType::kVerifyClientCertIfGiven},
      {"require-and-verify", ClientAuthType::kRequireAndVerifyClientCert},
      {"Require-And-Verify", ClientAuthType::kNoClientCert},
      {"", ClientAuthType::kNoClientCert},
      {"none", ClientAuthType::kNoClientCert},
  };
  for (const auto& [word, mode] : cases) EXPECT_EQ(ClientAuthTypeFromString(word), mode) << word;
}

}  // namespace
}  // namespace zelk::ca

namespace zelk::ca {
namespace {

// A file that never ends (or a huge one) is refused at the limit instead of filling memory.
TEST(PemFileTest, ReadsStopAtTheSizeLimit) {
  auto endless = LoadX509KeyPair("/dev/zero", "/dev/zero");
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().Message(), fmt::format("read /dev/zero: file is larger than {} bytes", kMaxPemFileSize));

  char tmpl[] = "/tmp/ca_pem_limit_XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  const std::string text(5000, 'x');
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  auto exact = ReadFile(tmpl, text.size());
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->size(), text.size());
  EXPECT_FALSE(ReadFile(tmpl, text.size() - 1));
  ::unlink(tmpl);
}

}  // namespace
}  // namespace zelk::ca
