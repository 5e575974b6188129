// The client against nginx: TLS 1.3 and a TLS 1.2-only server, SNI picking the certificate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/tls/engine/client.h"
#include "kernel/component/tls/engine/test_pki.h"

// POSIX leaves it to the program to declare environ. Nginx's constructor hands it to posix_spawnp
// so that the child inherits this process's environment.
extern char** environ;

namespace zelk::tls {
namespace {

using zelk::testing::RunTask;

int FreePort() { return zelk::testing::FreeLoopbackPort(); }

// Probes by connecting and hanging up at once. A completed connect proves that a socket is
// listening on the port, while a refused one gives false. No TLS byte is sent, so the server just
// sees a connection that ends early.
bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class Nginx {
 public:
  // Puts both key pairs and the configuration in the PKI's directory, starts nginx there and waits
  // for its ports. The two servers share one server_name, so it is the port that decides the
  // certificate and the protocol version.
  Nginx(testing::TestPki& pki, int port13, int port12) {
    auto [ec_cert, ec_key] = pki.Files(pki.Leaf("P-256"), "nginx-ec");
    auto [rsa_cert, rsa_key] = pki.Files(pki.Leaf("RSA"), "nginx-rsa");
    std::string dir = pki.Dir().string();
    // "daemon off" keeps the spawned process as nginx's master, so pid_ stays the right process to
    // signal and reap. The pid file, logs and temporary paths are all pointed at the test's
    // directory.
    std::string conf = "user root; worker_processes 1; daemon off; pid " + dir +
                       "/nginx.pid;\n"
                       "error_log " +
                       dir +
                       "/error.log;\nevents { worker_connections 16; }\n"
                       "http { access_log off; client_body_temp_path " +
                       dir + "; proxy_temp_path " + dir +
                       ";\n"
                       "fastcgi_temp_path " +
                       dir + "; uwsgi_temp_path " + dir + "; scgi_temp_path " + dir +
                       ";\n"
                       "server { listen 127.0.0.1:" +
                       std::to_string(port13) +
                       " ssl; server_name example.test;\n"
                       "  ssl_certificate " +
                       ec_cert + "; ssl_certificate_key " + ec_key +
                       "; ssl_protocols TLSv1.3;\n"
                       "  location / { return 200 \"nginx 1.3\\n\"; } }\n"
                       "server { listen 127.0.0.1:" +
                       std::to_string(port12) +
                       " ssl; server_name example.test;\n"
                       "  ssl_certificate " +
                       rsa_cert + "; ssl_certificate_key " + rsa_key +
                       "; ssl_protocols TLSv1.2;\n"
                       "  location / { return 200 \"nginx 1.2\\n\"; } } }\n";
    std::string path = pki.Write("nginx.conf", conf);
    std::vector<std::string> argv = {"nginx", "-e", dir + "/error.log", "-p", dir, "-c", path};
    std::vector<char*> cargv;
    // cargv holds pointers into the strings of argv, so argv must stay alive and unchanged until
    // the spawn. The array has to end with a null pointer.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // posix_spawnp returns an error number and may leave pid_ unspecified on failure, hence the
    // reset to -1. The pid_ > 0 checks matter because kill with -1 would signal every process the
    // caller may signal.
    if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    // Up to 100 probes with 20 ms pauses, about two seconds of waiting, ending as soon as both
    // ports accept. A failed spawn skips the wait.
    for (int i = 0; i < 100 && pid_ > 0 && !(Listening(port13) && Listening(port12)); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // SIGQUIT asks nginx for a graceful shutdown, and waitpid then reaps the child so that no zombie
  // stays behind.
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Makes one request on a new connection. Dial, handshake and write errors are returned to the
// caller. The state is filled in after the handshake succeeds, so a failed call leaves it
// untouched.
Result<std::string> Get(int port, std::shared_ptr<const ca::TLSConfig> cfg, ConnectionState& state) {
  return RunTask([&]() -> netio::Task<Result<std::string>> {
    auto raw =
        co_await netio::DialTCP(netio::Addr::FromIP("tcp", *netio::ParseIP("127.0.0.1"), static_cast<uint16_t>(port)));
    if (!raw) co_return Fail(raw.error());
    (void)(*raw)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    auto conn = co_await Client(*raw, cfg, std::move(*StandardClientHello(*cfg)));
    if (!conn) co_return Fail(conn.error());
    state = (*conn)->State();
    // "Connection: close" makes nginx end the connection after its answer, which is what lets the
    // read loop below finish.
    std::string req = "GET / HTTP/1.1\r\nHost: example.test\r\nConnection: close\r\n\r\n";
    if (auto w = co_await (*conn)->Write(std::as_bytes(std::span(req))); !w) co_return Fail(w.error());
    std::string got;
    std::byte buf[4096];
    for (;;) {
      auto n = co_await (*conn)->Read(buf);
      if (!n) break;
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
    (void)(*conn)->Close();
    co_return got;
  });
}

TEST(NginxPeer, TLS13AndTLS12) {
  if (::system("command -v nginx >/dev/null 2>&1") != 0) GTEST_SKIP() << "nginx is not installed";
  testing::TestPki pki;
  int port13 = FreePort(), port12 = FreePort();
  Nginx nginx(pki, port13, port12);
  ASSERT_TRUE(nginx.Running());
  auto cfg = pki.Config();
  cfg->NextProtos = {"http/1.1"};
  struct Case {
    int port;
    uint16_t version;
    std::string body;
  };
  // Each body names its server's version, so a match shows which of the two servers answered,
  // independently of what the client reports in its state.
  for (const Case& c : {Case{port13, kVersionTLS13, "nginx 1.3\n"}, Case{port12, kVersionTLS12, "nginx 1.2\n"}}) {
    ConnectionState state;
    auto got = Get(c.port, cfg, state);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->substr(0, 15), "HTTP/1.1 200 OK") << *got;
    // Headers vary, so just the tail is compared: the last 10 characters for "nginx 1.3\n".
    EXPECT_EQ(got->substr(got->size() - c.body.size()), c.body);
    EXPECT_EQ(state.version, c.version);
    EXPECT_EQ(state.negotiated_protocol, "http/1.1");
  }
  // The name is checked against nginx's certificate as well.
  auto wrong = pki.Config("wrong.test");
  ConnectionState state;
  auto refused = Get(port13, wrong, state);
  ASSERT_FALSE(refused);
  // The exact message tells a name mismatch from a failed dial or another handshake error.
  EXPECT_EQ(refused.error().Message(), "x509: certificate is not valid for wrong.test");
}

}  // namespace
}  // namespace zelk::tls
