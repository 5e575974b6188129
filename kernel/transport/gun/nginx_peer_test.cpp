// Through nginx as a gRPC proxy: our gun client speaks TLS with ALPN h2 to nginx, which passes
// the call on (grpc_pass, cleartext HTTP/2) to our gun server, an echo. A TLS listener of
// nginx without HTTP/2 fails the ALPN check.
#include <gtest/gtest.h>

#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/gun/server.h"
#include "kernel/transport/gun/test_support.h"

namespace zelk::gun {
namespace {

// An absolute path, so the search path plays no part; where the program is absent the test is
// skipped before anything starts.
constexpr const char* kNginx = "/usr/sbin/nginx";

TEST(GunPeer, ThroughNginxGrpcProxy) {
  if (!zelk::testing::HaveProgram(kNginx)) GTEST_SKIP() << "nginx is not installed";
  tls::testing::TestPki pki;
  // nginx reads its certificate and key from files, so the leaf is written out and its paths go
  // into the configuration.
  auto [cert, key] = pki.Files(pki.Leaf("P-256"), "nginx");
  std::string dir = pki.Dir().string();
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto server = co_await testing::StartServer(
        NewServerHandler("svc", [](netio::ConnPtr c) { return zelk::testing::Echo(std::move(c)); }));
    // Both ports are chosen before the configuration is built, because its text contains them.
    int h2_port = zelk::testing::FreeLoopbackPort(), h1_port = zelk::testing::FreeLoopbackPort();
    auto tls_lines = " ssl_certificate " + cert + "; ssl_certificate_key " + key + ";\n";
    std::string conf = "user root; worker_processes 1; daemon off; pid " + dir +
                       "/nginx.pid;\n"
                       "error_log " +
                       dir +
                       "/error.log;\nevents { worker_connections 32; }\n"
                       "http { access_log off; client_body_temp_path " +
                       dir + "; proxy_temp_path " + dir +
                       ";\n"
                       "fastcgi_temp_path " +
                       dir + "; uwsgi_temp_path " + dir + "; scgi_temp_path " + dir +
                       ";\n"
                       "server { listen 127.0.0.1:" +
                       std::to_string(h2_port) + " ssl http2;" + tls_lines +
                       "  location /svc/Tun { grpc_pass grpc://127.0.0.1:" + std::to_string(server.Addr().port) +
                       "; } }\n"
                       "server { listen 127.0.0.1:" +
                       std::to_string(h1_port) + " ssl;" + tls_lines + "  location / { return 404; } } }\n";
    auto path = pki.Write("nginx.conf", conf);
    // The -e option names the error log for messages that come before the configuration has been
    // read.
    zelk::testing::PeerProcess nginx({kNginx, "-e", dir + "/error.log", "-p", dir, "-c", path});
    // Both listeners must accept before the first dial, which would otherwise be refused.
    CO_ASSERT_TRUE(nginx.Started() && zelk::testing::WaitTcpListening(h2_port) &&
                   zelk::testing::WaitTcpListening(h1_port));
    // The certificate comes from the test's own PKI, so its verification is turned off. NextProtos
    // stays empty, and NewTransport then offers h2 alone.
    vmess::TLSConfig tls{.Host = "example.test", .SkipCertVerify = true};
    auto to = [](int port) { return *netio::ParseAddrPort("tcp", "127.0.0.1:" + std::to_string(port)); };

    auto transport = NewTransport(testing::DialTo(to(h2_port)), tls, {.ServiceName = "svc", .Host = "example.test"});
    std::vector<netio::ConnPtr> conns;
    // Both dials return before the TLS handshake, so a failure there would show at the first
    // write.
    for (int i = 0; i < 2; ++i) conns.push_back(*co_await transport->Dial());
    std::string msg(70'000, 'g');
    for (size_t i = 0; i < msg.size(); i += 5) msg[i] = char('a' + i % 26);
    for (auto& c : conns) {
      // Seven writes make seven messages of 10,000 bytes, each with a two-byte varint. The proxy
      // may cut the stream into HTTP/2 frames differently, so the receiver has to find messages by
      // their headers.
      for (size_t off = 0; off < msg.size(); off += 10'000)
        CO_ASSERT_TRUE(co_await c->Write(std::as_bytes(std::span(msg).subspan(off, 10'000))));
      std::string back(msg.size(), '\0');
      // Reads until all 70,000 bytes are back, whatever pieces the proxy passes on.
      auto r = co_await netio::ReadFull(*c, std::as_writable_bytes(std::span(back)));
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(back, msg);
      (void)c->Close();
    }
    (void)transport->Close();

    // Offering HTTP/1.1 too, the listener without HTTP/2 agrees on that.
    tls.NextProtos = {"h2", "http/1.1"};
    // NewTransport leaves a non-empty protocol list as it is. The handshake itself therefore
    // succeeds with http/1.1, and it is the check in DialConn that turns the connection down.
    auto plain = NewTransport(testing::DialTo(to(h1_port)), tls, {.ServiceName = "svc", .Host = "example.test"});
    auto c = co_await plain->Dial();
    std::byte b[1];
    // Dial has already returned by then, so the refusal reaches the caller through the read.
    auto r = co_await (*c)->Read(b);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "http2: unexpected ALPN protocol http/1.1, want h2");
    (void)(*c)->Close();
    (void)plain->Close();
    server.Close();
  });
}

}  // namespace
}  // namespace zelk::gun
