// Bulk TCP throughput of our Shadowsocks outbound through one ss-server on loopback, wrapped in
// Restls (the "restls" plugin) and in ShadowTLS v3 (the "shadow-tls" plugin), in the same run.
// Each moves 64 MiB one way:
//   sender -> our outbound (Shadowsocks inside the layer) -> our layer server -> ss-server
//          -> receiver
// The real site of both layers is one `openssl s_server -tls1_3`. The outbound runs on one I/O
// thread of this process, both layer servers on another; ss-server is a process of its own.
// Arguments: layer 0 is Restls, 1 is ShadowTLS v3; direction 0 uploads, 1 downloads.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <memory>
#include <thread>

#include "kernel/adapter/parser.h"
#include "kernel/common/log/log.h"
#include "kernel/common/net/relay.h"
#include "kernel/common/netio/copy.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/structure/value.h"
#include "kernel/common/testing/openssl_server.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/restls/server.h"
#include "kernel/transport/shadowtls/server.h"

namespace {

namespace asio = boost::asio;
using zelk::netio::ConnPtr;
using zelk::netio::Task;

constexpr size_t kTotal = 64u << 20;
constexpr const char* kSsPassword = "bench-ss";
constexpr const char* kLayerPassword = "bench-layer";
constexpr const char* kMethod = "aes-128-gcm";

Task<zelk::Result<ConnPtr>> Dial(std::string address) {
  co_return co_await zelk::netio::DialTCP(*zelk::netio::ParseAddrPort("tcp", address));
}

// The site, ss-server and both layer servers for the whole run.
class Servers {
 public:
  Servers() {
    ::signal(SIGPIPE, SIG_IGN);
    zelk::log::SetLevel(zelk::log::LogLevel::Error);
    auto [cert, key] = pki_.Files(pki_.Leaf("P-256"), "bench-site");
    site_ = std::make_unique<zelk::testing::OpensslServer>(
        std::vector<std::string>{"-www", "-tls1_3", "-cert", cert, "-key", key});
    ss_port_ = zelk::testing::FreeLoopbackPort();
    ss_ = std::make_unique<zelk::testing::PeerProcess>(std::vector<std::string>{
        "/usr/bin/ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port_), "-k", kSsPassword, "-m", kMethod});
    if (site_->Port() == 0 || !zelk::testing::WaitTcpListening(ss_port_)) return;
    const std::string dest = "127.0.0.1:" + std::to_string(site_->Port());
    auto restls = zelk::restls::NewServerConfig(dest, kLayerPassword, "", 0, 0,
                                                [](zelk::Context, std::string, std::string a) { return Dial(a); });
    auto shadowTLS = zelk::shadowtls::NewServerConfig(
        3, "", {{"bench", kLayerPassword}},
        zelk::shadowtls::HandshakeConfig{dest, [](zelk::Context, std::string, std::string a) { return Dial(a); }}, {},
        false, zelk::shadowtls::kWildcardSNIOff);
    if (!restls || !shadowTLS) return;
    restls_port_ =
        Front([config = *restls](ConnPtr c) { return zelk::restls::Server(zelk::Context::Background(), c, config); });
    shadow_tls_port_ = Front(
        [config = *shadowTLS](ConnPtr c) { return zelk::shadowtls::Server(zelk::Context::Background(), c, config); });
  }
  ~Servers() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  // The front's port for layer 0 (Restls) or 1 (ShadowTLS v3); 0 when something did not start.
  int Port(int layer) const { return layer == 0 ? restls_port_ : shadow_tls_port_; }

 private:
  using Handshake = std::function<Task<zelk::Result<ConnPtr>>(ConnPtr)>;

  static Task<void> Serve(ConnPtr conn, Handshake handshake, int ssPort) {
    auto inner = co_await handshake(conn);
    if (!inner) {
      (void)conn->Close();
      co_return;
    }
    auto to = co_await Dial("127.0.0.1:" + std::to_string(ssPort));
    if (!to) {
      (void)(*inner)->Close();
      co_return;
    }
    co_await zelk::net::Relay(*inner, *to);
  }
  static Task<void> Accept(std::shared_ptr<zelk::netio::TcpListener> l, Handshake handshake, int ssPort) {
    for (;;) {
      auto a = co_await l->Accept();
      if (!a) co_return;
      asio::co_spawn(a->executor, Serve(a->conn, handshake, ssPort), asio::detached);
    }
  }
  int Front(Handshake handshake) {
    return asio::co_spawn(
               io_,
               [this, handshake]() -> Task<int> {
                 auto l = zelk::netio::ListenTCP(co_await asio::this_coro::executor,
                                                 *zelk::netio::ParseAddrPort("tcp", "127.0.0.1:0"));
                 if (!l) co_return 0;
                 asio::co_spawn(io_, Accept(*l, handshake, ss_port_), asio::detached);
                 listeners_.push_back(*l);
                 co_return int((*l)->LocalAddr().port);
               },
               asio::use_future)
        .get();
  }

  zelk::tls::testing::TestPki pki_;
  std::unique_ptr<zelk::testing::OpensslServer> site_;
  int ss_port_ = 0;
  std::unique_ptr<zelk::testing::PeerProcess> ss_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_{[this] { io_.run(); }};
  std::vector<std::shared_ptr<zelk::netio::TcpListener>> listeners_;
  int restls_port_ = 0, shadow_tls_port_ = 0;
};

Servers& Shared() {
  static Servers s;  // its end stops the site and ss-server with the program
  return s;
}

Task<void> Send(ConnPtr c) {
  std::vector<std::byte> chunk(256 * 1024, std::byte{7});
  for (size_t sent = 0; sent < kTotal; sent += chunk.size())
    if (!co_await c->Write(chunk)) break;
}

// Reads the whole transfer; the sender's end is not waited for, as a layer may not pass a
// half-close on.
Task<void> Receive(ConnPtr c, size_t* received) {
  std::vector<std::byte> buf(256 * 1024);
  while (*received < kTotal) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    *received += *n;
  }
  (void)c->Close();
}

// One transfer through the outbound to a listener of ours; the bytes the far side received.
Task<void> Transfer(zelk::api::ProxyPtr proxy, bool upload, size_t* received) {
  auto ex = co_await asio::this_coro::executor;
  auto ln = zelk::netio::ListenTCP(ex, *zelk::netio::ParseAddrPort("tcp", "127.0.0.1:0"));
  if (!ln) co_return;
  auto m = std::make_shared<zelk::api::Metadata>();
  m->NetWork = zelk::api::NetWork::TCP;
  m->DstIP = (*ln)->LocalAddr().ip;
  m->DstPort = (*ln)->LocalAddr().port;
  auto out = co_await proxy->DialContext(zelk::Context::Background(), m);
  if (!out) {
    std::fprintf(stderr, "dial: %s\n", out.error().Message().c_str());
    co_return;
  }
  // The Shadowsocks request goes out with the first bytes, and only then does ss-server dial.
  const std::byte go{1};
  if (!co_await (*out)->Write(std::span(&go, 1))) co_return;
  auto accepted = co_await (*ln)->Accept();
  if (!accepted) co_return;
  std::byte first{};
  if (!co_await zelk::netio::ReadFull(*accepted->conn, std::span(&first, 1))) co_return;
  if (upload) {
    asio::co_spawn(ex, Send(*out), asio::detached);
    co_await asio::co_spawn(accepted->executor, Receive(accepted->conn, received), asio::use_awaitable);
  } else {
    asio::co_spawn(accepted->executor, Send(accepted->conn), asio::detached);
    co_await Receive(*out, received);
  }
  (void)(*out)->Close();
  (void)(*ln)->Close();
}

void BM_SsOverLayer(benchmark::State& state) {
  const int layer = int(state.range(0));
  const bool upload = state.range(1) == 0;
  const int port = Shared().Port(layer);
  if (port == 0) return state.SkipWithError("the site, ss-server or a layer server did not start");
  const std::string plugin = layer == 0
                                 ? std::string("plugin: restls, plugin-opts: {host: example.test, password: ") +
                                       kLayerPassword + ", version-hint: tls13, skip-cert-verify: true}"
                                 : std::string("plugin: shadow-tls, plugin-opts: {host: example.test, password: ") +
                                       kLayerPassword + ", version: 3, skip-cert-verify: true}";
  auto entry = zelk::structure::ParseYaml("{name: bench, type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
                                          ", cipher: " + kMethod + ", password: " + kSsPassword + ", " + plugin + "}");
  if (!entry) return state.SkipWithError(entry.error().Message().c_str());
  auto proxy = zelk::adapter::ParseProxy(entry->AsMap());
  if (!proxy) return state.SkipWithError(proxy.error().Message().c_str());
  size_t total = 0;
  for (auto _ : state) {
    asio::io_context io(1);
    size_t received = 0;
    asio::co_spawn(io, Transfer(*proxy, upload, &received), asio::detached);
    io.run();
    if (received != kTotal) return state.SkipWithError("short transfer");
    total += received;
  }
  state.SetLabel(std::string(layer == 0 ? "Restls" : "ShadowTLS v3") + (upload ? " upload" : " download"));
  state.SetBytesProcessed(int64_t(total));
}

BENCHMARK(BM_SsOverLayer)
    ->ArgNames({"layer", "download"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
