// VMess over TLSMirror against VMess over plain TLS on loopback, measured in one run; both end
// at one v2ray VMess server and an echo target:
//   mirror: our VMess outbound -> our TLSMirror entry (carrier: nginx) -> v2ray (VMess, TCP) -> echo
//   tls:    our VMess outbound -> v2ray (VMess over TLS) -> echo
// The entry and the echo target each run on a thread of their own. A connection per
// iteration carries 8 MiB up while the echo comes back.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <future>

#include "kernel/adapter/outbound/vmess/vmess.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/own_server_thread.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/tlsmirror/test_peers.h"
#include "kernel/transport/vmess/codec/test_support.h"

namespace {

using namespace zelk;
namespace mt = tlsmirror::testing;

// 8,388,608 bytes, or 128 writes of 64 KiB.
constexpr size_t kBytes = 8 << 20;

// Ends when Accept fails, as it does once the listener is closed. Echoes are spawned detached, so
// an open connection does not hold up the next accept.
netio::Task<void> EchoLoop(std::shared_ptr<netio::TcpListener> ln) {
  for (;;) {
    auto c = co_await ln->Accept();
    if (!c) co_return;
    boost::asio::co_spawn(c->executor, zelk::testing::Echo(c->conn), boost::asio::detached);
  }
}

// extra is spliced in just before the closing brace, so it must be empty or start with a comma. A
// failure to parse, decode or build gives nullptr.
std::shared_ptr<outbound::Vmess> Outbound(int port, const std::string& extra) {
  auto v = structure::ParseYaml("{name: bench, type: vmess, server: 127.0.0.1, port: " + std::to_string(port) +
                                ", uuid: " + vmess::codec::testing::kUserID +
                                ", alterId: 0, cipher: aes-128-gcm, tls: true, servername: example.test" + extra + "}");
  outbound::VmessOption option;
  if (!v || !structure::ProxyDecoder().Decode(v->AsMap(), &option)) return nullptr;
  auto made = outbound::NewVmess(std::move(option));
  return made ? *made : nullptr;
}

// Members are destroyed in reverse order, so the outbounds, entry and echo listener go before the
// loops they run on, and the v2ray process goes after them.
struct Rig {
  mt::NginxSite site;
  int plainPort = zelk::testing::FreeLoopbackPort(), tlsPort = zelk::testing::FreeLoopbackPort();
  std::unique_ptr<vmess::codec::testing::V2rayPeer> v2ray;
  zelk::testing::OwnServerThread echoLoop, entryLoop;
  std::shared_ptr<netio::TcpListener> echo;
  std::shared_ptr<mt::ServerEntry> entry;
  std::shared_ptr<outbound::Vmess> overMirror, overTls;
  bool ok = false;

  Rig() {
    auto& pki = mt::MirrorPki();
    auto [cert, key] = pki.Files(pki.Leaf("P-256"), "bench-v2ray");
    // Only the inbound on tlsPort gets these stream settings; the one on plainPort speaks bare
    // VMess, since the mirror entry forwards to it.
    const std::string tls = R"({"network":"tcp","security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" +
                            cert + R"(","keyFile":")" + key + R"("}]}})";
    v2ray = std::make_unique<vmess::codec::testing::V2rayPeer>(
        R"({"log":{"loglevel":"none"},"inbounds":[)" + vmess::codec::testing::V2rayVmessInbound(plainPort, 0) + "," +
            vmess::codec::testing::V2rayVmessInbound(tlsPort, 0, tls) + R"(],"outbounds":[{"protocol":"freedom"}]})",
        std::vector<int>{plainPort, tlsPort});
    // Every early return leaves ok false, which Run turns into a skipped benchmark, and the
    // destructor copes with the members still null.
    if (!site.Ready() || !v2ray->Ready()) return;
    // Port 0 lets the kernel choose; Run reads the real port back from the listener.
    auto l = netio::ListenTCP(echoLoop.io.get_executor(), *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
    if (!l) return;
    echo = *l;
    boost::asio::co_spawn(echoLoop.io, EchoLoop(echo), boost::asio::detached);
    const int up = plainPort;
    // Carries a hidden connection on to the plain VMess port. If the dial fails, closing hidden
    // ends the stream instead of leaving its peer waiting.
    auto toV2ray = [up](netio::ConnPtr hidden) -> netio::Task<void> {
      auto v = co_await netio::DialTCP(*netio::ParseAddrPort("tcp", "127.0.0.1:" + std::to_string(up)));
      if (!v) {
        (void)hidden->Close();
        co_return;
      }
      co_await mt::Join(hidden, *v);
    };
    // Start runs on the entry's own thread while this one blocks on the future, which keeps the
    // locals captured by reference alive until the coroutine has used them.
    std::promise<std::shared_ptr<mt::ServerEntry>> started;
    boost::asio::co_spawn(
        boost::asio::make_strand(entryLoop.io),
        [&]() -> netio::Task<void> {
          started.set_value(co_await mt::ServerEntry::Start(site.H1Port(), mt::ConfigWith(), toV2ray));
        },
        boost::asio::detached);
    entry = started.get_future().get();
    if (!entry) return;
    overMirror = Outbound(entry->Port(), std::string(", tlsmirror-opts: {primary-key: '") + mt::kKey + "'}");
    overTls = Outbound(tlsPort, "");
    ok = overMirror && overTls;
  }
  ~Rig() {
    if (entry) entry->Stop();
    if (echo) (void)echo->Close();
  }
};

// Built on the first call and kept until exit, so both benchmarks share the same servers and their
// start-up is paid once, ahead of the timed loop.
Rig& TheRig() {
  static Rig rig;
  return rig;
}

netio::Task<bool> EchoThrough(std::shared_ptr<outbound::Vmess> v, netio::Addr target) {
  auto m = std::make_shared<api::Metadata>();
  m->NetWork = api::NetWork::TCP;
  m->DstIP = target.ip;
  m->DstPort = target.port;
  auto c = co_await v->DialContext(Context::Background(), m);
  if (!c) co_return false;
  netio::ConnPtr conn = *c;
  // Uploading has to overlap with reading, or the returning echo would fill the buffers and stall
  // both directions. conn is a parameter rather than a capture because the coroutine frame keeps
  // its own copy, while the temporary lambda is soon gone.
  boost::asio::co_spawn(
      co_await boost::asio::this_coro::executor,
      [](netio::ConnPtr conn) -> netio::Task<void> {
        std::vector<std::byte> chunk(64 * 1024, std::byte{0x5a});
        for (size_t at = 0; at < kBytes; at += chunk.size()) {
          // A failed write just ends the upload; the reader then comes up short and the function
          // returns false.
          if (!co_await conn->Write(chunk)) co_return;
        }
      }(conn),
      boost::asio::detached);
  std::vector<std::byte> buf(64 * 1024);
  size_t got = 0;
  while (got < kBytes) {
    auto n = co_await conn->Read(buf);
    if (!n) break;
    got += *n;
  }
  (void)conn->Close();
  co_return got == kBytes;
}

void Run(benchmark::State& state, bool mirror) {
  Rig& rig = TheRig();
  if (!rig.ok) {
    state.SkipWithError("nginx, v2ray or the TLSMirror entry did not start");
    return;
  }
  auto v = mirror ? rig.overMirror : rig.overTls;
  const auto target = rig.echo->LocalAddr();
  // Dialling is inside the timing, so connection set-up is spread over 8 MiB per iteration.
  for (auto _ : state) {
    if (!zelk::testing::RunTask([&] { return EchoThrough(v, target); })) {
      state.SkipWithError("the echo did not come back whole");
      return;
    }
  }
  // Counts the 8 MiB once per iteration, although it travels both up and back.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void BM_VmessOverTlsMirror(benchmark::State& state) { Run(state, true); }
void BM_VmessOverTls(benchmark::State& state) { Run(state, false); }

// MinTime(3) keeps each benchmark running for at least three seconds, which steadies the average
// over these long iterations.
BENCHMARK(BM_VmessOverTls)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_VmessOverTlsMirror)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
