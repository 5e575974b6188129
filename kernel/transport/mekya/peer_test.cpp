// nginx as the HTTPS front of our server, as a CDN or web server stands in front of one:
// our client speaks HTTP/2 over TLS to nginx, and nginx passes every request on to our
// server over HTTP/1.1 in clear, streaming the responses back unbuffered.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/mekya/test_support.h"

namespace zelk::mekya {
namespace {

// Runs one nginx process in its own temporary directory for as long as the object lives. The
// constructor reports no failure, so a test has to check Ready() before it uses Port().
class NginxHttpsFront {
 public:
  NginxHttpsFront(int backendPort) : port_(zelk::testing::FreeLoopbackPort()) {
    char tmpl[] = "/tmp/mekya-nginx-XXXXXX";
    // On failure dir_ stays empty and ready_ false, and the destructor then has nothing to remove.
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    auto [cert, key] = testing::Pki().Files(testing::Pki().Leaf("P-256"), "mekya-nginx");
    const std::string conf = dir_ + "/nginx.conf";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before nginx starts and reads it. "daemon off" keeps nginx in the foreground, so the
    // process held in proc_ does not fork away, and "proxy_buffering off" passes a streamed
    // response on as it arrives.
    std::ofstream(conf) << "user root; worker_processes 1; daemon off;\n"
                        << "pid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/error.log;\n"
                        << "events { worker_connections 256; }\n"
                        << "http { access_log off; client_body_temp_path " << dir_ << "/body;\n"
                        << "  proxy_temp_path " << dir_ << "/proxy;\n"
                        << "  server { listen 127.0.0.1:" << port_ << " ssl http2;\n"
                        << "    ssl_certificate " << cert << "; ssl_certificate_key " << key << ";\n"
                        << "    location / { proxy_pass http://127.0.0.1:" << backendPort << ";\n"
                        << "      proxy_http_version 1.1; proxy_buffering off; proxy_read_timeout 30s; } } }\n";
    // The -e option covers messages nginx writes before it has read the error_log line of the
    // configuration, so Log() shows them too.
    proc_ = std::make_unique<zelk::testing::PeerProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-e", dir_ + "/error.log", "-p", dir_, "-c", conf});
    ready_ = proc_->Started() && zelk::testing::WaitTcpListening(port_);
  }
  ~NginxHttpsFront() {
    // The process object goes first, since nginx works in the directory removed next.
    proc_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  std::string Log() const {
    std::ifstream in(dir_ + "/error.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  int port_;
  std::string dir_;
  std::unique_ptr<zelk::testing::PeerProcess> proc_;
  bool ready_ = false;
};

TEST(MekyaPeer, ThroughNginx) {
  if (!std::filesystem::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
  zelk::testing::RunTask([]() -> netio::Task<void> {
    auto cfg = testing::FastConfig();
    auto srv = co_await testing::StartServer(cfg);
    CO_ASSERT_TRUE(srv);
    NginxHttpsFront nginx(srv->Addr().port);
    if (!nginx.Ready()) ADD_FAILURE() << nginx.Log();
    CO_ASSERT_TRUE(nginx.Ready());
    const auto front = *netio::ParseAddrPort("tcp", "127.0.0.1:" + std::to_string(nginx.Port()));
    cfg.URL = "https://example.test:" + std::to_string(nginx.Port()) + "/";
    auto dials = std::make_shared<std::atomic<int>>(0);
    auto client = NewClient(Context(), testing::DialTo(front, {"h2", "http/1.1"}, dials), cfg);
    CO_ASSERT_TRUE(client);
    auto c = co_await (*client)->Dial(Context());
    CO_ASSERT_TRUE(c);
    const std::string msg = testing::Pattern(300 * 1024, 5);
    auto ex = co_await boost::asio::this_coro::executor;
    // Writing runs beside the read below, so the 300 KiB sent need not fit into the buffers on the
    // way while nobody takes the echo. The lambda holds its own copies of c and msg because a
    // detached coroutine may outlive this scope.
    boost::asio::co_spawn(
        ex, [c = *c, msg]() -> netio::Task<void> { (void)co_await c->Write(testing::Bytes(msg)); },
        boost::asio::detached);
    std::string back(msg.size(), '\0');
    auto r = co_await netio::ReadFull(**c, std::as_writable_bytes(std::span(back)));
    if (!r) ADD_FAILURE() << r.error().Message();
    // A plain comparison keeps a mismatch from printing two strings of 307,200 bytes.
    EXPECT_TRUE(back == msg);
    // HTTP/2 to nginx: one connection carries every request.
    EXPECT_EQ(dials->load(), 1);
    testing::CloseNow(*c);
    (void)(*client)->Close();
    srv->Close();
  });
}

}  // namespace
}  // namespace zelk::mekya
