// Bulk TCP throughput through OpenSSH's sshd on loopback: our SSH outbound's direct-tcpip
// channel against OpenSSH's own client forwarding a local port (`ssh -L`), in the same run
// and through the same sshd. Each run sends 64 MiB to a local sink that counts it; the clock
// starts once the SSH connection is up (our first dial, or the forwarded port listening).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

#include "kernel/adapter/outbound/ssh/ssh.h"
#include "kernel/adapter/outbound/ssh/test_sshd.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/common/testing/run_task.h"

namespace {

namespace asio = boost::asio;
using zelk::netio::ConnPtr;
using zelk::netio::Task;

constexpr size_t kTotal = 64u << 20;

zelk::outbound::ssh::sshtest::Sshd& Server() {
  static zelk::outbound::ssh::sshtest::Sshd sshd;
  return sshd;
}

Task<void> Send(ConnPtr c) {
  std::vector<std::byte> chunk(256 * 1024, std::byte{7});
  for (size_t sent = 0; sent < kTotal; sent += chunk.size())
    if (!co_await c->Write(chunk)) break;
  (void)c->CloseWrite();
}

// Counts the bytes of the connections to ln, one after another, until the whole transfer
// arrived (a port probe may come first with nothing).
Task<size_t> Drain(std::shared_ptr<zelk::netio::TcpListener> ln) {
  size_t received = 0;
  std::vector<std::byte> buf(256 * 1024);
  while (received < kTotal) {
    auto a = co_await ln->Accept();
    if (!a) break;
    // The accepted connection lives on its own strand.
    co_await asio::co_spawn(
        a->executor,
        [&, conn = a->conn]() -> Task<void> {
          for (;;) {
            auto n = co_await conn->Read(buf);
            if (!n) break;
            received += *n;
          }
          (void)conn->Close();
        },
        asio::use_awaitable);
  }
  co_return received;
}

// One transfer through `dial`; returns the seconds from the first byte to the last counted.
// `after` runs inside the transfer's task, where the dialler's tasks live.
template <class Dial>
double Transfer(Dial dial, size_t& received, std::function<void()> after) {
  return zelk::testing::RunTask([&]() -> Task<double> {
    auto ex = co_await asio::this_coro::executor;
    auto ln = *zelk::netio::ListenTCP(ex, *zelk::netio::ParseAddrPort("tcp", "127.0.0.1:0"));
    auto c = co_await dial(ln->LocalAddr().port);
    if (!c) co_return 0.0;
    auto start = std::chrono::steady_clock::now();
    asio::co_spawn(ex, Send(c), asio::detached);
    received = co_await Drain(ln);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (void)c->Close();
    (void)ln->Close();
    after();
    co_return secs;
  });
}

void BM_OurSshOutbound(benchmark::State& state) {
  auto& sshd = Server();
  if (!sshd.Ready()) return state.SkipWithError("sshd is not installed");
  zelk::outbound::SshOption o;
  o.Name = "bench";
  o.Server = "127.0.0.1";
  o.Port = sshd.Port();
  o.UserName = "root";
  o.PrivateKey = sshd.ClientKeyPEM();
  size_t received = 0;
  for (auto _ : state) {
    auto ssh = *zelk::outbound::NewSsh(o);
    double secs = Transfer(
        [&](uint16_t port) -> Task<ConnPtr> {
          auto md = std::make_shared<zelk::api::Metadata>();
          md->DstIP = asio::ip::make_address("127.0.0.1");
          // The connection is made by a first channel before the clock starts.
          md->DstPort = 9;
          (void)co_await ssh->DialContext(zelk::Context::Background(), md);
          md->DstPort = port;
          auto c = co_await ssh->DialContext(zelk::Context::Background(), md);
          co_return c ? ConnPtr(*c) : nullptr;
        },
        received, [&] { (void)ssh->Close(); });
    state.SetIterationTime(secs);
  }
  if (received != kTotal) state.SkipWithError("short transfer");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void BM_OpenSshPortForward(benchmark::State& state) {
  auto& sshd = Server();
  if (!sshd.Ready() || !zelk::testing::HaveProgram("/usr/bin/ssh")) return state.SkipWithError("ssh is not installed");
  size_t received = 0;
  for (auto _ : state) {
    int local = zelk::testing::FreeLoopbackPort();
    std::unique_ptr<zelk::testing::PeerProcess> ssh;
    double secs = Transfer(
        [&](uint16_t port) -> Task<ConnPtr> {
          ssh = std::make_unique<zelk::testing::PeerProcess>(std::vector<std::string>{
              "/usr/bin/ssh", "-N", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
              "BatchMode=yes", "-i", sshd.ClientKeyPath(), "-p", std::to_string(sshd.Port()), "-L",
              std::to_string(local) + ":127.0.0.1:" + std::to_string(port), "root@127.0.0.1"});
          if (!zelk::testing::WaitTcpListening(local)) co_return nullptr;
          // WaitTcpListening's probe reached the sink too: take it off before the real transfer.
          auto c =
              co_await zelk::netio::DialTCP(*zelk::netio::ParseAddrPort("tcp", "127.0.0.1:" + std::to_string(local)));
          co_return c ? *c : nullptr;
        },
        received, [] {});
    ssh.reset();
    state.SetIterationTime(secs);
  }
  if (received != kTotal) state.SkipWithError("short transfer");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

BENCHMARK(BM_OurSshOutbound)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSshPortForward)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
