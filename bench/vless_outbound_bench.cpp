// The VLESS outbound against v2ray's own VLESS client, both through one v2ray VLESS+TLS server
// on loopback in the same run:
//   ours:  sender -> our VLESS outbound (TLS) -> v2ray server -> sink
//   v2ray: sender -> SOCKS5 into a v2ray client (VLESS outbound, TLS) -> v2ray server -> sink
// BM_Bulk moves 64 MiB per iteration; BM_Memory opens 1,000 connections that each carried a
// first write and reports the resident memory they added to the client process (ours: this
// process; v2ray: the client's), in KiB per 1,000 connections. The sink runs in a forked
// child so that its sockets count for neither client.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/adapter/outbound/vless/test_support.h"
#include "kernel/common/netio/copy.h"
#include "kernel/transport/socks5/handshake.h"

namespace {

namespace asio = boost::asio;
namespace vt = zelk::outbound::vless::testsupport;
using zelk::netio::ConnPtr;
using zelk::netio::Task;

constexpr size_t kTotal = 64u << 20;
constexpr int kConns = 1000;

// A child process that runs `argv` (or, for an empty argv, the sink), ended with the bench.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, int sink_port = 0) {
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ != 0) return;
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    if (argv.empty()) {
      RunSink(sink_port);
      ::_exit(0);
    }
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return pid_; }

 private:
  static Task<void> Drain(ConnPtr c) {
    std::vector<std::byte> buf(256 * 1024);
    while (co_await c->Read(buf)) {
    }
    (void)c->Close();
  }
  static void RunSink(int port) {
    asio::io_context io(1);
    auto ln = zelk::netio::ListenTCP(io.get_executor(), vt::LoopbackAt(port));
    if (!ln) return;
    asio::co_spawn(io, [l = *ln]() -> Task<void> {
      for (;;) {
        auto a = co_await l->Accept();
        if (!a) co_return;
        asio::co_spawn(a->executor, Drain(a->conn), asio::detached);
      }
    }, asio::detached);
    io.run();
  }
  pid_t pid_ = -1;
};

long RssKiB(pid_t pid) {
  std::ifstream f(pid == 0 ? "/proc/self/status" : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The v2ray server, the v2ray client and the sink, shared by every benchmark.
struct Rig {
  zelk::tls::testing::TestPki pki;
  int sink_port = zelk::testing::FreeLoopbackPort();
  int server_port = zelk::testing::FreeLoopbackPort();
  int socks_port = zelk::testing::FreeLoopbackPort();
  std::unique_ptr<Child> sink, server, client;
  std::shared_ptr<zelk::outbound::vless::Vless> ours;
  bool ready = false;

  Rig() {
    sink = std::make_unique<Child>(std::vector<std::string>{}, sink_port);
    auto [cert, key] = pki.Files(pki.Leaf("P-256"), "v2ray");
    std::string server_cfg = R"({"log":{"loglevel":"none"},"inbounds":[)" +
                             vt::V2rayVlessInbound(server_port, R"({"network":"tcp",)" + vt::V2rayTLS(cert, key) + "}") +
                             R"(],"outbounds":[{"protocol":"freedom"}]})";
    std::string client_cfg =
        R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(socks_port) +
        R"(,"protocol":"socks","settings":{"udp":false}}],"outbounds":[{"protocol":"vless","settings":{"vnext":[{)" +
        R"("address":"127.0.0.1","port":)" + std::to_string(server_port) + R"(,"users":[{"id":")" + vt::kUserID +
        R"(","encryption":"none"}]}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{)" +
        R"("serverName":"example.test","allowInsecure":true}}}]})";
    server = std::make_unique<Child>(
        std::vector<std::string>{vt::kV2rayPath, "-config", pki.Write("server.json", server_cfg)});
    client = std::make_unique<Child>(
        std::vector<std::string>{vt::kV2rayPath, "-config", pki.Write("client.json", client_cfg)});
    ready = zelk::testing::WaitTcpListening(sink_port) && zelk::testing::WaitTcpListening(server_port) &&
            zelk::testing::WaitTcpListening(socks_port);
    auto a = vt::BuildVlessEntry("port: " + std::to_string(server_port) +
                                 ", tls: true, servername: example.test, skip-cert-verify: true");
    if (a) ours = *a;
    ready = ready && ours;
  }
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

// One connection to the sink, through ours or through v2ray's client.
Task<ConnPtr> OpenConn(bool v2ray) {
  auto& rig = TheRig();
  if (!v2ray) {
    auto c = co_await rig.ours->DialContext(zelk::Context(), vt::Destination(vt::LoopbackAt(rig.sink_port)));
    co_return c ? ConnPtr(*c) : nullptr;
  }
  auto c = co_await zelk::netio::DialTCP(vt::LoopbackAt(rig.socks_port));
  if (!c) co_return nullptr;
  auto target = zelk::socks5::ParseAddrToSocksAddr(vt::LoopbackAt(rig.sink_port));
  if (!co_await zelk::socks5::ClientHandshake(*c, *target, 1, std::nullopt)) co_return nullptr;
  co_return *c;
}

Task<void> Bulk(bool v2ray, size_t& sent) {
  auto c = co_await OpenConn(v2ray);
  if (!c) co_return;
  std::vector<std::byte> chunk(256 * 1024, std::byte{7});
  for (; sent < kTotal; sent += chunk.size()) {
    if (!co_await c->Write(chunk)) break;
  }
  // The last bytes have left once the server's half closes after ours.
  zelk::netio::CloseWriteOrClose(c);
  std::array<std::byte, 64> buf;
  while (co_await c->Read(buf)) {
  }
  (void)c->Close();
}

void BM_Bulk(benchmark::State& state) {
  bool v2ray = state.range(0) != 0;
  if (!TheRig().ready) return state.SkipWithError("v2ray or the sink did not start");
  size_t total = 0;
  for (auto _ : state) {
    asio::io_context io(1);
    size_t sent = 0;
    asio::co_spawn(io, Bulk(v2ray, sent), asio::detached);
    io.run();
    if (sent < kTotal) state.SkipWithError("short transfer");
    total += sent;
  }
  state.SetLabel(v2ray ? "v2ray client" : "ours");
  state.SetBytesProcessed(int64_t(total));
}

Task<void> OpenMany(bool v2ray, std::vector<ConnPtr>& conns) {
  std::array<std::byte, 1> one{std::byte{1}};
  for (int i = 0; i < kConns; ++i) {
    auto c = co_await OpenConn(v2ray);
    if (!c || !co_await c->Write(one)) co_return;
    conns.push_back(c);
  }
}

void BM_Memory(benchmark::State& state) {
  bool v2ray = state.range(0) != 0;
  auto& rig = TheRig();
  if (!rig.ready) return state.SkipWithError("v2ray or the sink did not start");
  pid_t pid = v2ray ? rig.client->Pid() : 0;
  double per_thousand = 0;
  for (auto _ : state) {
    asio::io_context io(1);
    std::vector<ConnPtr> conns;
    // One connection first, so one-time setup (TLS contexts, pools) is not counted.
    asio::co_spawn(io, [&]() -> Task<void> {
      auto c = co_await OpenConn(v2ray);
      if (c) conns.push_back(c);
    }, asio::detached);
    io.run();
    io.restart();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long before = RssKiB(pid);
    asio::co_spawn(io, OpenMany(v2ray, conns), asio::detached);
    io.run();
    io.restart();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long after = RssKiB(pid);
    if (conns.size() != size_t(kConns) + 1) state.SkipWithError("connections failed");
    per_thousand = double(after - before) * 1000.0 / double(kConns);
    for (auto& c : conns) (void)c->Close();
    conns.clear();
    io.poll();
  }
  state.SetLabel(v2ray ? "v2ray client" : "ours");
  state.counters["KiB_per_1000_conns"] = per_thousand;
}

BENCHMARK(BM_Bulk)->ArgName("v2ray")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memory)->ArgName("v2ray")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
