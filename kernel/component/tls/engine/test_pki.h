// Test support: a CA and leaves of each key type written to a temporary directory, for real
// peers (openssl s_server, nginx) and for the engine's own server.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "kernel/component/ca/cert_pool.h"
#include "kernel/component/ca/certificate.h"
#include "kernel/component/ca/test_certs.h"
#include "kernel/component/ca/tls_config.h"

namespace zelk::tls::testing {

using ca::testing::MakeCA;
using ca::testing::MakeCert;
using ca::testing::TestCert;

// The CA's name tells it apart from other test CAs that one test binary may trust.
class TestPki {
 public:
  explicit TestPki(std::string ca_name = "Test Root") : ca_(MakeCA(std::move(ca_name))) {
    char tmpl[] = "/tmp/tls_engine_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl) ? tmpl : "/tmp";
    Write("ca.pem", ca_.CertPEM());
  }
  ~TestPki() { std::filesystem::remove_all(dir_); }
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const TestCert& CA() const { return ca_; }
  // A leaf for example.test and 127.0.0.1 with the key type ("P-256", "RSA", ...), made once.
  const TestCert& Leaf(const std::string& key_type) {
    auto it = leaves_.find(key_type);
    if (it == leaves_.end()) {
      it = leaves_.emplace(key_type, MakeCert({.altNames = "DNS:example.test,IP:127.0.0.1", .keyType = key_type}, &ca_))
               .first;
    }
    return it->second;
  }
  // Writes the leaf's chain and key; returns {cert file, key file}.
  std::pair<std::string, std::string> Files(const TestCert& leaf, const std::string& name) {
    return {Write(name + ".pem", leaf.CertPEM() + ca_.CertPEM()), Write(name + ".key", leaf.KeyPEM())};
  }
  ca::CertificatePtr Certificate(const TestCert& leaf) {
    auto c = ca::X509KeyPair(leaf.CertPEM() + ca_.CertPEM(), leaf.KeyPEM());
    return c ? *c : nullptr;
  }
  std::shared_ptr<const ca::CertPool> Roots() const {
    auto pool = std::make_shared<ca::CertPool>();
    pool->AddCert(ca_.cert.get());
    return pool;
  }
  std::shared_ptr<ca::TLSConfig> Config(std::string name = "example.test") const {
    auto cfg = std::make_shared<ca::TLSConfig>();
    cfg->ServerName = std::move(name);
    cfg->RootCAs = Roots();
    return cfg;
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  const std::filesystem::path& Dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  TestCert ca_;
  std::map<std::string, TestCert> leaves_;
};

}  // namespace zelk::tls::testing
