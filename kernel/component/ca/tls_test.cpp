// Client handshakes with the configuration of GetTLSConfig against a real peer: the openssl
// command-line server, started on a loopback port for each test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kernel/component/ca/ca.h"
#include "kernel/component/ca/test_certs.h"

extern char** environ;

namespace zelk::ca {
namespace {

using testing::MakeCA;
using testing::MakeCert;
using testing::TestCert;
namespace fs = std::filesystem;

// One `openssl s_server` in -rev mode (answers each line reversed) for one connection.
class OpensslServer {
 public:
  explicit OpensslServer(std::vector<std::string> args) {
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept",
                                     "1", "-rev"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    if (posix_spawnp(&pid_, "openssl", &actions, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // "ACCEPT 127.0.0.1:<port>" once it listens.
    std::string seen;
    while (pid_ > 0 && port_ == 0) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      char buf[256];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
      auto at = seen.find("ACCEPT 127.0.0.1:");
      auto eol = at == std::string::npos ? at : seen.find('\n', at);
      if (eol != std::string::npos) port_ = std::stoi(seen.substr(at + 17, eol - at - 17));
    }
    output_ = out[0];
  }
  ~OpensslServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int output_ = -1;
};

// Connects, shakes hands with the configuration and exchanges one line.
Result<> Exchange(std::shared_ptr<TLSConfig> cfg, int port) {
  auto ctx = NewClientContext(cfg);
  if (!ctx) return Fail(ctx.error());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  SSL_set_fd(ssl.get(), fd);
  Result<> result;
  if (auto r = ConfigureClientSSL(ssl.get()); !r) {
    result = r;
  } else if (SSL_connect(ssl.get()) != 1) {
    auto why = VerifyError(ssl.get());
    result = Fail(why ? *why : Error(OpenSSLError("handshake failed")));
  } else {
    // With TLS 1.3 the server judges the client certificate after the client's Finished, so
    // a refusal shows in the first read.
    std::string line = "hello\n";
    char buf[64];
    int n = SSL_write(ssl.get(), line.data(), static_cast<int>(line.size())) == 6
                ? SSL_read(ssl.get(), buf, sizeof buf)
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

class TLSPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ca_tls_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Write("ca.pem", ca_.CertPEM());
    Write("server.pem", leaf_.CertPEM() + ca_.CertPEM());
    Write("server.key", leaf_.KeyPEM());
    ResetCertificate();
  }
  void TearDown() override {
    ResetCertificate();
    fs::remove_all(dir_);
  }
  std::string Write(const std::string& name, const std::string& text) {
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
    auto cfg = GetTLSConfig({.TLSConfig = Named("example.test"),
                             .Fingerprint = CalculateFingerprint(leaf_.DER())});
    ASSERT_TRUE(cfg);
    auto r = Exchange(*cfg, server.Port());
    EXPECT_TRUE(r) << r.error().Message();
  }
  OpensslServer server(ServerArgs());
  auto cfg = GetTLSConfig(
      {.TLSConfig = Named("example.test"), .Fingerprint = CalculateFingerprint(MakeCA().DER())});
  ASSERT_TRUE(cfg);
  auto r = Exchange(*cfg, server.Port());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "certificate fingerprints do not match");
}

TEST_F(TLSPeerTest, ClientCertificateWhenTheServerRequiresOne) {
  ASSERT_TRUE(AddCertificate(ca_.CertPEM()));
  auto args = ServerArgs();
  for (std::string a : {"-Verify", "1", "-verify_return_error", "-CAfile"}) args.push_back(a);
  args.push_back((dir_ / "ca.pem").string());
  {
    OpensslServer server(args);
    auto cfg = GetTLSConfig({.TLSConfig = Named("example.test")});
    ASSERT_TRUE(cfg);
    EXPECT_FALSE(Exchange(*cfg, server.Port()));  // no certificate: refused
  }
  auto client = MakeCert({.commonName = "client"}, &ca_);
  OpensslServer server(args);
  auto cfg = GetTLSConfig({.TLSConfig = Named("example.test"),
                           .Certificate = client.CertPEM(),
                           .PrivateKey = client.KeyPEM()});
  ASSERT_TRUE(cfg);
  auto r = Exchange(*cfg, server.Port());
  EXPECT_TRUE(r) << r.error().Message();
}

}  // namespace
}  // namespace zelk::ca
