// The certificate rule against nginx serving a self-signed certificate on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/common/print/print.h"
#include "app/http/request.h"
#include "app/http/test_server.h"

namespace zelk::app {
namespace {

// Tells whether something accepts TCP connections at this IPv4 address; the probe connection is
// closed straight away.
bool Connects(const char* ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

class NginxTls : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both programs are needed; without them the test is skipped, and TearDown still runs with
    // dir_ empty and pid_ at -1.
    if (::access("/usr/sbin/nginx", X_OK) != 0 || ::access("/usr/bin/openssl", X_OK) != 0) {
      GTEST_SKIP() << "nginx or openssl is not installed";
    }
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = ::testing::TempDir() + "/nginx_tls_" + std::to_string(::getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ + "/logs");
    // The subject is also the issuer, as the certificate signs itself; its name comes back in the
    // warning expected below.
    std::string gen =
        "/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=zelk-test-issuer -keyout " +
        dir_ + "/key.pem -out " + dir_ + "/cert.pem 2>/dev/null";
    ASSERT_EQ(std::system(gen.c_str()), 0);
    port_ = testing::UnusedLoopbackPort();
    std::ofstream(dir_ + "/nginx.conf") << "error_log " << dir_ << "/logs/error.log;\npid " << dir_
                                        << "/nginx.pid;\nevents {}\nhttp {\n"
                                        << "  access_log off;\n  client_body_temp_path " << dir_
                                        << ";\n  proxy_temp_path " << dir_ << ";\n"
                                        << "  fastcgi_temp_path " << dir_ << ";\n  uwsgi_temp_path " << dir_
                                        << ";\n  scgi_temp_path " << dir_ << ";\n"
                                        << "  server {\n    listen 127.0.0.1:" << port_
                                        << " ssl;\n    listen 127.0.0.2:" << port_ << " ssl;\n"
                                        << "    ssl_certificate " << dir_ << "/cert.pem;\n    ssl_certificate_key "
                                        << dir_ << "/key.pem;\n"
                                        << "    location / { return 200 \"tls ok\"; }\n  }\n}\n";
    // "daemon off" keeps nginx in the forked process, so pid_ stays the one to signal and wait
    // for.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a test that dies
      ::execl("/usr/sbin/nginx", "nginx", "-p", dir_.c_str(), "-c", (dir_ + "/nginx.conf").c_str(), "-g",
              "daemon off; user root;", nullptr);
      ::_exit(127);
    }
    auto until = ui::Clock::now() + std::chrono::seconds(5);
    // Starting takes a moment, so both addresses are tried every 20 ms for up to five seconds.
    while (!(Connects("127.0.0.1", port_) && Connects("127.0.0.2", port_)) && ui::Clock::now() < until) {
      ::usleep(20000);
    }
    ASSERT_TRUE(Connects("127.0.0.2", port_)) << "nginx did not start";
  }
  void TearDown() override {
    // kill with -1 would signal every process it may reach, so a server that was never started has
    // to be left out here.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string Url(const char* host) { return "https://" + std::string(host) + ":" + std::to_string(port_) + "/"; }

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(NginxTls, BadCertificatesFollowTheRule) {
  ProxyRuleState state;
  Request request({[] { return std::string("b"); }, [] { return std::string("u"); }, [] { return std::string("s"); }});
  // The reader captures state by reference, so the change further down reaches this same request
  // object.
  request.SetReader([&] { return state; });
  auto refused = ui::testing::Wait(request.general().get(Url("127.0.0.2")));
  // The outer value says whether the wait gave a result, the inner one whether the request
  // succeeded; here a result must exist and be a failure.
  ASSERT_TRUE(refused && !*refused);
  ASSERT_TRUE(refused->error().As<HttpException>());
  EXPECT_EQ(refused->error().As<HttpException>()->kind(), HttpException::Kind::badCertificate);

  auto local = ui::testing::Wait(request.general().get(Url("127.0.0.1")));
  ASSERT_TRUE(local && *local) << (local && !*local ? local->error().Text() : "");
  EXPECT_EQ((*local)->body, "tls ok");

  std::vector<std::string> warnings;
  // Installed after the local request, so only warnings from the next one are counted.
  auto old = ui::commonPrint().SetSink([&](ui::PrintLevel l, const std::string& t) {
    if (l == ui::PrintLevel::warning) warnings.push_back(t);
  });
  state.allowInsecureCertificate = true;
  auto allowed = ui::testing::Wait(request.general().get(Url("127.0.0.2")));
  // Restored before the assertions: a failing ASSERT returns early and would leave a sink that
  // refers to a dead vector.
  ui::commonPrint().SetSink(old);
  ASSERT_TRUE(allowed && *allowed) << (allowed && !*allowed ? allowed->error().Text() : "");
  EXPECT_EQ((*allowed)->body, "tls ok");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "untrusted certificate for 127.0.0.2:" + std::to_string(port_) +
                             " issued by /CN=zelk-test-issuer, allowInsecureCertificate=true");
}

}  // namespace
}  // namespace zelk::app
