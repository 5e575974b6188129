#include "kernel/component/ca/cert_pool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "kernel/component/ca/test_certs.h"
#include "kernel/component/ca/verify.h"

namespace zelk::ca {
namespace {

namespace fs = std::filesystem;
using testing::MakeCA;
using testing::MakeCert;
using testing::TestCert;

// Sets an environment variable for the life of the object, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class SystemRootsTest : public ::testing::Test {
 protected:
  SystemRootsTest() : dir_(fs::temp_directory_path() / fmt::format("roots-{}-{}", ::getpid(), counter_++)) {
    fs::create_directories(dir_);
  }
  ~SystemRootsTest() override { fs::remove_all(dir_); }

  // The root under the name a hashed directory gives it.
  void AddHashed(const TestCert& root) {
    std::ofstream(dir_ / fmt::format("{:08x}.0", X509_subject_name_hash(root.cert.get()))) << root.CertPEM();
  }
  static bool Verifies(const CertPool& pool, const TestCert& leaf) {
    return static_cast<bool>(VerifyChain(leaf.cert.get(), {}, &pool, "a.test", nullptr));
  }

  static inline int counter_ = 0;
  fs::path dir_;
  TestCert a_ = MakeCA("A"), b_ = MakeCA("B"), c_ = MakeCA("C");
  TestCert leaf_a_ = MakeCert({.altNames = "DNS:a.test"}, &a_), leaf_c_ = MakeCert({.altNames = "DNS:a.test"}, &c_);
};

// A verification reads only the root its chain names from a hashed directory, when it needs
// it: nothing is held before, one root after.
TEST_F(SystemRootsTest, AHashedDirectoryIsReadForTheRootsAChainNames) {
  AddHashed(a_);
  AddHashed(b_);
  ScopedEnv dir("SSL_CERT_DIR", dir_.string()), file("SSL_CERT_FILE", std::nullopt);
  CertPool pool;
  ASSERT_TRUE(pool.AddSystemRoots());
  EXPECT_EQ(pool.Len(), 0u);
  EXPECT_TRUE(Verifies(pool, leaf_a_));
  EXPECT_EQ(pool.Len(), 1u);
  EXPECT_FALSE(Verifies(pool, leaf_c_));  // a root of no file there is not trusted
  EXPECT_EQ(pool.Len(), 1u);
}

// Where the directory has no hashed names, or SSL_CERT_FILE names a bundle, the bundle file
// is read whole.
TEST_F(SystemRootsTest, ABundleFileIsReadWhole) {
  const fs::path bundle = dir_ / "bundle.pem";
  std::ofstream(bundle) << a_.CertPEM() << c_.CertPEM();
  if (fs::exists(X509_get_default_cert_file())) {
    ScopedEnv dir("SSL_CERT_DIR", dir_.string()), file("SSL_CERT_FILE", std::nullopt);
    CertPool system;
    ASSERT_TRUE(system.AddSystemRoots());
    EXPECT_GT(system.Len(), 0u);  // the system's own bundle
  }
  for (bool hashed : {false, true}) {
    if (hashed) AddHashed(b_);
    ScopedEnv dir("SSL_CERT_DIR", dir_.string()), file("SSL_CERT_FILE", bundle.string());
    CertPool pool;
    ASSERT_TRUE(pool.AddSystemRoots());
    EXPECT_EQ(pool.Len(), 2u) << hashed;
    EXPECT_TRUE(Verifies(pool, leaf_c_)) << hashed;
  }
}

}  // namespace
}  // namespace zelk::ca
