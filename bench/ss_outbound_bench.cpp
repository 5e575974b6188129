// Bulk TCP throughput through one ss-server on loopback, with our Shadowsocks outbound as the
// client beside shadowsocks-libev's ss-local, in the same run. Both move 64 MiB:
//   ours:  sender -> copy loop into our outbound's stream -> ss-server -> receiver
//   libev: sender -> SOCKS5 into ss-local -> ss-server -> receiver
// Ours runs on one I/O thread of this process; ss-local is a process of its own.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <memory>

#include "kernel/adapter/outbound/shadowsocks/shadowsocks.h"
#include "kernel/common/netio/copy.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/socks5/addr.h"

namespace {

namespace asio = boost::asio;
using zelk::netio::ConnPtr;
using zelk::netio::Task;

constexpr size_t kTotal = 64u << 20;
constexpr const char* kPassword = "bench-password";
const char* const kMethods[] = {"aes-128-gcm", "chacha20-ietf-poly1305"};

Task<void> Send(ConnPtr c) {
  std::vector<std::byte> chunk(256 * 1024, std::byte{7});
  for (size_t sent = 0; sent < kTotal; sent += chunk.size())
    if (!co_await c->Write(chunk)) break;
  (void)c->CloseWrite();
}

Task<void> Receive(ConnPtr c, size_t* received) {
  std::vector<std::byte> buf(256 * 1024);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    *received += *n;
  }
  (void)c->Close();
}

// One ss-server per method for the whole run, shared by both clients.
struct Servers {
  std::map<std::string, std::pair<int, std::unique_ptr<zelk::testing::PeerProcess>>> byMethod;
  int Port(const std::string& method) {
    auto& slot = byMethod[method];
    if (!slot.second) {
      slot.first = zelk::testing::FreeLoopbackPort();
      slot.second = std::make_unique<zelk::testing::PeerProcess>(std::vector<std::string>{
          "/usr/bin/ss-server", "-s", "127.0.0.1", "-p", std::to_string(slot.first), "-k", kPassword, "-m", method});
      if (!zelk::testing::WaitTcpListening(slot.first)) return 0;
    }
    return slot.first;
  }
};
Servers& SharedServers() {
  static Servers s;
  return s;
}

Task<void> Ours(std::shared_ptr<zelk::outbound::shadowsocks::ShadowSocks> ss, size_t* received) {
  auto ex = co_await asio::this_coro::executor;
  auto ln = zelk::netio::ListenTCP(ex, *zelk::netio::ParseAddrPort("tcp", "127.0.0.1:0"));
  if (!ln) co_return;
  auto m = std::make_shared<zelk::constant::Metadata>();
  m->DstIP = (*ln)->LocalAddr().ip;
  m->DstPort = (*ln)->LocalAddr().port;
  auto out = co_await ss->DialContext(zelk::Context::Background(), m);
  if (!out) co_return;
  auto [sender, in] = co_await zelk::testing::TcpPair();
  asio::co_spawn(ex, Send(sender), asio::detached);
  asio::co_spawn(ex, [](ConnPtr out, ConnPtr in) -> Task<void> {
    (void)co_await zelk::netio::Copy(out, in);
    zelk::netio::CloseWriteOrClose(out);
  }(*out, in), asio::detached);
  auto accepted = co_await (*ln)->Accept();
  if (!accepted) co_return;
  co_await asio::co_spawn(accepted->executor, Receive(accepted->conn, received), asio::use_awaitable);
  (void)(*out)->Close();
  (void)in->Close();
  (void)(*ln)->Close();
}

Task<void> Libev(int local_port, size_t* received) {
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
  co_await asio::co_spawn(accepted->executor, Receive(accepted->conn, received), asio::use_awaitable);
  (void)(*c)->Close();
  (void)(*ln)->Close();
}

void BM_OurOutbound(benchmark::State& state) {
  const char* method = kMethods[state.range(0)];
  int server_port = SharedServers().Port(method);
  if (server_port == 0) return state.SkipWithError("ss-server did not start");
  zelk::outbound::shadowsocks::ShadowSocksOption option;
  option.Name = "bench";
  option.Server = "127.0.0.1";
  option.Port = server_port;
  option.Password = kPassword;
  option.Cipher = method;
  auto ss = zelk::outbound::shadowsocks::NewShadowSocks(option);
  if (!ss) return state.SkipWithError("outbound not built");
  size_t total = 0;
  for (auto _ : state) {
    asio::io_context io(1);
    size_t received = 0;
    asio::co_spawn(io, Ours(*ss, &received), asio::detached);
    io.run();
    if (received != kTotal) state.SkipWithError("short transfer");
    total += received;
  }
  state.SetLabel(method);
  state.SetBytesProcessed(int64_t(total));
}

void BM_SsLocal(benchmark::State& state) {
  const char* method = kMethods[state.range(0)];
  int server_port = SharedServers().Port(method), local_port = zelk::testing::FreeLoopbackPort();
  zelk::testing::PeerProcess local({"/usr/bin/ss-local", "-s", "127.0.0.1", "-p", std::to_string(server_port),
                                    "-b", "127.0.0.1", "-l", std::to_string(local_port), "-k", kPassword, "-m", method});
  if (server_port == 0 || !zelk::testing::WaitTcpListening(local_port)) {
    return state.SkipWithError("shadowsocks-libev did not start");
  }
  size_t total = 0;
  for (auto _ : state) {
    asio::io_context io(1);
    size_t received = 0;
    asio::co_spawn(io, Libev(local_port, &received), asio::detached);
    io.run();
    if (received != kTotal) state.SkipWithError("short transfer");
    total += received;
  }
  state.SetLabel(method);
  state.SetBytesProcessed(int64_t(total));
}

BENCHMARK(BM_OurOutbound)->ArgName("method")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SsLocal)->ArgName("method")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
