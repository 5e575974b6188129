// Client handshakes with the configuration of GetTLSConfig against a real peer: the openssl
// command-line server, started on a loopback port for each test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kernel/common/testing/openssl_server.h"
#include "kernel/component/ca/ca.h"
#include "kernel/component/ca/test_certs.h"

namespace zelk::ca {
namespace {

using testing::MakeCA;
using testing::MakeCert;
using testing::TestCert;
namespace fs = std::filesystem;

// One `openssl s_server` in -rev mode (answers each line reversed) for one connection.
class OpensslServer : public zelk::testing::OpensslServer {
 public:
  explicit OpensslServer(std::vector<std::string> args) : zelk::testing::OpensslServer(WithRev(std::move(args))) {}

 private:
  static std::vector<std::string> WithRev(std::vector<std::string> args) {
    // -naccept 1 makes the server quit after one connection, so each Exchange needs a server of
    // its own.
    args.insert(args.begin(), {"-naccept", "1", "-rev"});
    return args;
  }
};

// Connects, shakes hands with the configuration and exchanges one line.
Result<> Exchange(std::shared_ptr<TLSConfig> cfg, int port) {
  auto ctx = NewClientContext(cfg);
  if (!ctx) return Fail(ctx.error());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A silent server makes a read fail after five seconds instead of hanging the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return Fail(Error("connect failed"));
  }
  SslPtr ssl(SSL_new(ctx->get()));
  // SSL_set_fd does not take ownership of the descriptor, so it is closed by hand once the SSL is
  // gone.
  SSL_set_fd(ssl.get(), fd);
  Result<> result;
  // SNI goes out in the ClientHello, so it has to be set before SSL_connect.
  if (auto r = ConfigureClientSSL(ssl.get()); !r) {
    result = r;
  } else if (SSL_connect(ssl.get()) != 1) {
    // The recorded reason is preferred because OpenSSL's queue would only say that the certificate
    // check failed.
    auto why = VerifyError(ssl.get());
    result = Fail(why ? *why : Error(OpenSSLError("handshake failed")));
  } else {
    // With TLS 1.3 the server judges the client certificate after the client's Finished, so
    // a refusal shows in the first read.
    std::string line = "hello\n";
    char buf[64];
    // The 6 is the length of hello plus its newline; a short or failed write counts as -1 and
    // takes the same error path as a failed read.
    int n = SSL_write(ssl.get(), line.data(), static_cast<int>(line.size())) == 6 ? SSL_read(ssl.get(), buf, sizeof buf)
                                                                                  : -1;
    if (n <= 0) {
      result = Fail(Error(OpenSSLError("exchange failed")));
    } else if (std::string(buf, static_cast<size_t>(n)) != "olleh\n") {
      result = Failf("unexpected answer {}", std::string(buf, static_cast<size_t>(n)));
    }
  }
  ssl.reset();
  ::close(fd);
  return result;
}

// Gives each test a fresh CA and server leaf, written as PEM files into a temporary directory for
// the openssl command to read.
class TLSPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ca_tls_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Write("ca.pem", ca_.CertPEM());
    Write("server.pem", leaf_.CertPEM() + ca_.CertPEM());
    Write("server.key", leaf_.KeyPEM());
    // AddCertificate reaches GetTLSConfig through state outside the fixture, so a CA trusted by
    // one test must not carry over into the next.
    ResetCertificate();
  }
  void TearDown() override {
    ResetCertificate();
    fs::remove_all(dir_);
  }
  std::string Write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a server reads it.
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  std::vector<std::string> ServerArgs() {
    return {"-cert", (dir_ / "server.pem").string(), "-key", (dir_ / "server.key").string()};
  }
  std::shared_ptr<TLSConfig> Named(std::string name) {
    auto cfg = std::make_shared<TLSConfig>();
    cfg->ServerName = std::move(name);
    return cfg;
  }

  fs::path dir_;
  // Declared before leaf_, whose initializer signs with this key; members are initialized in
  // declaration order.
  TestCert ca_ = MakeCA();
  TestCert leaf_ = MakeCert({.altNames = "DNS:example.test"}, &ca_);
};

TEST_F(TLSPeerTest, TrustedThroughTheGlobalPool) {
  ASSERT_TRUE(AddCertificate(ca_.CertPEM()));
  OpensslServer server(ServerArgs());
  ASSERT_GT(server.Port(), 0);
  auto cfg = GetTLSConfig({.TLSConfig = Named("example.test")});
  ASSERT_TRUE(cfg);
  auto r = Exchange(*cfg, server.Port());
  EXPECT_TRUE(r) << r.error().Message();
}

// Checks the two refusals in turn: without the CA the chain has no trusted issuer, and once the CA
// is added only the requested name is wrong, since the leaf lists just example.test.
TEST_F(TLSPeerTest, UnknownAuthorityAndWrongNameFailTheHandshake) {
  {
    OpensslServer server(ServerArgs());
    auto cfg = GetTLSConfig({.TLSConfig = Named("example.test")});
    ASSERT_TRUE(cfg);
    auto r = Exchange(*cfg, server.Port());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "x509: unable to get local issuer certificate");
  }
  ASSERT_TRUE(AddCertificate(ca_.CertPEM()));
  OpensslServer server(ServerArgs());
  auto cfg = GetTLSConfig({.TLSConfig = Named("other.test")});
  ASSERT_TRUE(cfg);
  auto r = Exchange(*cfg, server.Port());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "x509: certificate is not valid for other.test");
}

TEST_F(TLSPeerTest, PinnedFingerprint) {
  // The pool does not know the CA: only the pin lets the connection through.
  {
    OpensslServer server(ServerArgs());
    auto cfg = GetTLSConfig({.TLSConfig = Named("example.test"), .Fingerprint = CalculateFingerprint(leaf_.DER())});
    ASSERT_TRUE(cfg);
    auto r = Exchange(*cfg, server.Port());
    EXPECT_TRUE(r) << r.error().Message();
  }
  OpensslServer server(ServerArgs());
  // A second MakeCA has the same subject name but its own key and serial, so its digest matches
  // nothing the server sends.
  auto cfg = GetTLSConfig({.TLSConfig = Named("example.test"), .Fingerprint = CalculateFingerprint(MakeCA().DER())});
  ASSERT_TRUE(cfg);
  auto r = Exchange(*cfg, server.Port());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "certificate fingerprints do not match");
}

TEST_F(TLSPeerTest, ClientCertificateWhenTheServerRequiresOne) {
  ASSERT_TRUE(AddCertificate(ca_.CertPEM()));
  auto args = ServerArgs();
  // -Verify demands a client certificate, and -verify_return_error ends the handshake when its
  // check fails. -CAfile has to stay last here because the next push adds its path.
  for (std::string a : {"-Verify", "1", "-verify_return_error", "-CAfile"}) args.push_back(a);
  args.push_back((dir_ / "ca.pem").string());
  {
    OpensslServer server(args);
    auto cfg = GetTLSConfig({.TLSConfig = Named("example.test")});
    ASSERT_TRUE(cfg);
    EXPECT_FALSE(Exchange(*cfg, server.Port()));  // no certificate: refused
  }
  // Signed by the CA in ca.pem; MakeCert gives it the clientAuth usage that the server looks for.
  auto client = MakeCert({.commonName = "client"}, &ca_);
  OpensslServer server(args);
  auto cfg = GetTLSConfig(
      {.TLSConfig = Named("example.test"), .Certificate = client.CertPEM(), .PrivateKey = client.KeyPEM()});
  ASSERT_TRUE(cfg);
  auto r = Exchange(*cfg, server.Port());
  EXPECT_TRUE(r) << r.error().Message();
}

}  // namespace
}  // namespace zelk::ca
