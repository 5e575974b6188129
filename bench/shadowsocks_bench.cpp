// Throughput of a Shadowsocks AEAD stream relayed over loopback, ours against
// shadowsocks-libev in the same run. Both relay the same 64 MiB from a sender to a receiver
// through a client side (plain to encrypted) and a server side (encrypted to plain):
//   ours:  sender -> copy loop into our client Conn -> our server Conn -> copy loop -> receiver
//   libev: sender -> SOCKS5 into ss-local -> ss-server -> receiver
// BM_Ours runs client, server, sender and receiver on one I/O thread; libev's two sides are
// processes of their own (the sender and receiver share this process's one thread).
// BM_OursSplit gives ours libev's layout: the client side and the server side on threads of
// their own, the sender and receiver on the benchmark's. Ours also runs the 2022 method
// "2022-blake3-aes-128-gcm" (no libev peer speaks it).
// Besides the wall-clock rate each run reports MB_per_cpu_s: the bytes moved per second of CPU
// spent by everything on the path (ours: the one thread; libev: this process's thread and both
// libev processes), which stays comparable on a machine busy with other work.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/proc_usage.h"
#include "kernel/common/netio/copy.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/shadowsocks/core/cipher.h"
#include "kernel/transport/socks5/addr.h"
#include "kernel/transport/socks5/read.h"

namespace {

namespace asio = boost::asio;
using zelk::bench::ProcessCpuSeconds;
using zelk::netio::ConnPtr;
using zelk::netio::Task;

constexpr size_t kTotal = 64u << 20;
constexpr const char* kPassword = "bench-password";
const char* const kMethods[] = {"aes-128-gcm", "chacha20-ietf-poly1305", "2022-blake3-aes-128-gcm"};
constexpr const char* kPsk16 = "YmVuY2gtMjAyMi1rZXkhIQ==";  // a 16-byte key in base64

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void ReportCpu(benchmark::State& state, size_t bytes, double cpu_seconds) {
  if (cpu_seconds > 0) state.counters["MB_per_cpu_s"] = double(bytes) / 1e6 / cpu_seconds;
}

// The server side of a stream: the 2022 methods have one of their own.
ConnPtr ServerSide(const zelk::shadowsocks::core::Cipher& cipher, ConnPtr c) {
  if (auto* m = dynamic_cast<const zelk::shadowsocks::core::Aead2022Cipher*>(&cipher)) return m->ServerStreamConn(c);
  return cipher.StreamConn(c);
}

Task<void> Send(ConnPtr c) {
  std::vector<std::byte> chunk(256 * 1024, std::byte{7});
  for (size_t sent = 0; sent < kTotal; sent += chunk.size())
    if (!co_await c->Write(chunk)) break;
  (void)c->CloseWrite();
}

Task<void> Receive(ConnPtr c, size_t& received) {
  std::vector<std::byte> buf(256 * 1024);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    received += *n;
  }
  (void)c->Close();
}

Task<void> Ours(const zelk::shadowsocks::core::Cipher& cipher, size_t& received) {
  auto ex = co_await asio::this_coro::executor;
  auto [sender, client_in] = co_await zelk::testing::TcpPair();
  auto [client_out, server_in] = co_await zelk::testing::TcpPair();
  auto [server_out, receiver] = co_await zelk::testing::TcpPair();
  auto client = cipher.StreamConn(client_out);
  auto server = ServerSide(cipher, server_in);
  asio::co_spawn(ex, Send(sender), asio::detached);
  asio::co_spawn(
      ex,
      [](ConnPtr client, ConnPtr in, ConnPtr receiver) -> Task<void> {
        auto target = *zelk::socks5::ParseAddrToSocksAddr(receiver->LocalAddr());
        if (co_await client->Write(target)) (void)co_await zelk::netio::Copy(client, in);
        zelk::netio::CloseWriteOrClose(client);
      }(client, client_in, receiver),
      asio::detached);
  asio::co_spawn(
      ex,
      [](ConnPtr server, ConnPtr out) -> Task<void> {
        if (co_await zelk::socks5::ReadAddr0(*server)) (void)co_await zelk::netio::Copy(out, server);
        zelk::netio::CloseWriteOrClose(out);
      }(server, server_out),
      asio::detached);
  co_await Receive(receiver, received);
  (void)client->Close();
  (void)server->Close();
  (void)client_in->Close();
  (void)server_out->Close();
}

Task<void> Libev(int local_port, size_t& received) {
  auto ex = co_await asio::this_coro::executor;
  auto ln = zelk::netio::ListenTCP(ex, *zelk::netio::ParseAddrPort("tcp", "127.0.0.1:0"));
  auto c = co_await zelk::netio::DialTCP(*zelk::netio::ParseAddrPort("tcp", "127.0.0.1:" + std::to_string(local_port)));
  if (!ln || !c) co_return;
  std::vector<std::byte> req = {std::byte{5}, std::byte{1}, std::byte{0}, std::byte{5}, std::byte{1}, std::byte{0}};
  auto target = *zelk::socks5::ParseAddrToSocksAddr((*ln)->LocalAddr());
  req.insert(req.end(), target.begin(), target.end());
  if (!co_await (*c)->Write(req)) co_return;
  std::vector<std::byte> reply(2 + 10);
  if (!co_await zelk::netio::ReadFull(**c, reply)) co_return;
  auto accepted = co_await (*ln)->Accept();
  if (!accepted) co_return;
  asio::co_spawn(ex, Send(*c), asio::detached);
  size_t* out = &received;
  co_await asio::co_spawn(accepted->executor, Receive(accepted->conn, *out), asio::use_awaitable);
  (void)(*c)->Close();
  (void)(*ln)->Close();
}

// The same path with each side on its I/O context: client_io runs the client side, server_io
// the server side, and the awaiting task's context the sender and receiver.
Task<void> OursSplit(const zelk::shadowsocks::core::Cipher& cipher, asio::io_context& client_io,
                     asio::io_context& server_io, size_t& received) {
  namespace netio = zelk::netio;
  auto loopback = *netio::ParseAddrPort("tcp", "127.0.0.1:0");
  auto ex = co_await asio::this_coro::executor;
  auto entry = netio::ListenTCP(client_io.get_executor(), loopback);
  auto server_ln = netio::ListenTCP(server_io.get_executor(), loopback);
  auto receiver_ln = netio::ListenTCP(ex, loopback);
  if (!entry || !server_ln || !receiver_ln) co_return;
  auto server_addr = (*server_ln)->LocalAddr();
  auto target = *zelk::socks5::ParseAddrToSocksAddr((*receiver_ln)->LocalAddr());
  asio::co_spawn(
      server_io,
      [&cipher, ln = *server_ln]() -> Task<void> {
        auto in = co_await ln->Accept();
        (void)ln->Close();
        if (!in) co_return;
        co_await asio::co_spawn(
            in->executor,
            [&cipher, c = in->conn]() -> Task<void> {
              auto server = ServerSide(cipher, c);
              auto addr = co_await zelk::socks5::ReadAddr0(*server);
              if (!addr) co_return;
              auto out = co_await netio::DialTCP(*netio::ParseAddrPort("tcp", zelk::socks5::String(*addr)));
              if (!out) co_return;
              (void)co_await netio::Copy(*out, server);
              netio::CloseWriteOrClose(*out);
              (void)server->Close();
            },
            asio::use_awaitable);
      },
      asio::detached);
  asio::co_spawn(
      client_io,
      [&cipher, ln = *entry, server_addr, target]() -> Task<void> {
        auto in = co_await ln->Accept();
        (void)ln->Close();
        if (!in) co_return;
        co_await asio::co_spawn(
            in->executor,
            [&cipher, c = in->conn, server_addr, target]() -> Task<void> {
              auto out = co_await netio::DialTCP(server_addr);
              if (!out) co_return;
              auto client = cipher.StreamConn(*out);
              if (co_await client->Write(target)) (void)co_await netio::Copy(client, c);
              netio::CloseWriteOrClose(client);
              (void)c->Close();
            },
            asio::use_awaitable);
      },
      asio::detached);
  auto sender = co_await netio::DialTCP((*entry)->LocalAddr());
  if (!sender) co_return;
  asio::co_spawn(ex, Send(*sender), asio::detached);
  auto receiver = co_await (*receiver_ln)->Accept();
  (void)(*receiver_ln)->Close();
  if (!receiver) co_return;
  size_t* out = &received;
  co_await asio::co_spawn(receiver->executor, Receive(receiver->conn, *out), asio::use_awaitable);
}

void BM_OursSplit(benchmark::State& state) {
  std::string_view method = kMethods[state.range(0)];
  auto cipher = *zelk::shadowsocks::core::PickCipher(method, {}, method.starts_with("2022-") ? kPsk16 : kPassword);
  size_t total = 0;
  double cpu = 0;
  for (auto _ : state) {
    asio::io_context io(1), client_io(1), server_io(1);
    size_t received = 0;
    double side_cpu[2] = {0, 0};
    // The sides' contexts wait for the work the path gives them until the receiver is done.
    auto client_work = asio::make_work_guard(client_io);
    auto server_work = asio::make_work_guard(server_io);
    asio::co_spawn(io, OursSplit(*cipher, client_io, server_io, received), asio::detached);
    auto run_side = [](asio::io_context& side, double& spent) {
      double before = ThreadCpuSeconds();
      side.run();
      spent = ThreadCpuSeconds() - before;
    };
    std::thread client_thread(run_side, std::ref(client_io), std::ref(side_cpu[0]));
    std::thread server_thread(run_side, std::ref(server_io), std::ref(side_cpu[1]));
    double before = ThreadCpuSeconds();
    io.run();
    cpu += ThreadCpuSeconds() - before;
    client_work.reset();
    server_work.reset();
    client_thread.join();
    server_thread.join();
    cpu += side_cpu[0] + side_cpu[1];
    if (received != kTotal) state.SkipWithError("short transfer");
    total += received;
  }
  state.SetLabel(kMethods[state.range(0)]);
  state.SetBytesProcessed(int64_t(total));
  ReportCpu(state, total, cpu);
}

void BM_Ours(benchmark::State& state) {
  std::string_view method = kMethods[state.range(0)];
  auto cipher = *zelk::shadowsocks::core::PickCipher(method, {}, method.starts_with("2022-") ? kPsk16 : kPassword);
  size_t total = 0;
  double cpu = 0;
  for (auto _ : state) {
    asio::io_context io(1);
    size_t received = 0;
    asio::co_spawn(io, Ours(*cipher, received), asio::detached);
    double before = ThreadCpuSeconds();
    io.run();
    cpu += ThreadCpuSeconds() - before;
    if (received != kTotal) state.SkipWithError("short transfer");
    total += received;
  }
  state.SetLabel(kMethods[state.range(0)]);
  state.SetBytesProcessed(int64_t(total));
  ReportCpu(state, total, cpu);
}

void BM_Libev(benchmark::State& state) {
  const char* method = kMethods[state.range(0)];
  int server_port = zelk::testing::FreeLoopbackPort(), local_port = zelk::testing::FreeLoopbackPort();
  zelk::testing::PeerProcess server(
      {"/usr/bin/ss-server", "-s", "127.0.0.1", "-p", std::to_string(server_port), "-k", kPassword, "-m", method});
  zelk::testing::PeerProcess local({"/usr/bin/ss-local", "-s", "127.0.0.1", "-p", std::to_string(server_port), "-b",
                                    "127.0.0.1", "-l", std::to_string(local_port), "-k", kPassword, "-m", method});
  if (!zelk::testing::WaitTcpListening(server_port) || !zelk::testing::WaitTcpListening(local_port)) {
    state.SkipWithError("shadowsocks-libev did not start");
    return;
  }
  size_t total = 0;
  double cpu = 0;
  for (auto _ : state) {
    asio::io_context io(1);
    size_t received = 0;
    asio::co_spawn(io, Libev(local_port, received), asio::detached);
    double before = ThreadCpuSeconds() + ProcessCpuSeconds(server.Pid()) + ProcessCpuSeconds(local.Pid());
    io.run();
    cpu += ThreadCpuSeconds() + ProcessCpuSeconds(server.Pid()) + ProcessCpuSeconds(local.Pid()) - before;
    if (received != kTotal) state.SkipWithError("short transfer");
    total += received;
  }
  state.SetLabel(method);
  state.SetBytesProcessed(int64_t(total));
  ReportCpu(state, total, cpu);
}

BENCHMARK(BM_Ours)->ArgName("method")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursSplit)->ArgName("method")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Libev)->ArgName("method")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
