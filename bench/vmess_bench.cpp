// VMess client against v2ray's own, through the same v2ray 4.34 server on loopback, in one run.
// Throughput: 64 MiB from a sender to a receiver (both in this process):
//   ours:  sender -> copy loop into our VMess client Conn -> v2ray server -> receiver
//   v2ray: sender -> SOCKS5 into v2ray's VMess client -> v2ray server -> receiver
// Memory: 1,000 open connections, each with its request sent and a read pending, to a
// target that never accepts; the counter is the resident-set growth per 1,000 connections of
// the process that holds the clients (this one for ours, v2ray's client process for v2ray).
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/netio/copy.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/socks5/addr.h"
#include "kernel/transport/vmess/codec/test_support.h"

namespace {

namespace asio = boost::asio;
using zelk::netio::ConnPtr;
using zelk::netio::Task;
using zelk::Result;
using zelk::Fail;

constexpr size_t kTotal = 64u << 20;
constexpr int kConns = 1000;
const char* const kSecurities[] = {"aes-128-gcm", "chacha20-poly1305"};

zelk::netio::Addr Local(int port) { return *zelk::netio::ParseAddrPort("tcp", "127.0.0.1:" + std::to_string(port)); }

// The v2ray server, and v2ray's client with a SOCKS inbound, for one security.
struct Peers {
  int server_port = zelk::testing::FreeLoopbackPort();
  int socks_port = zelk::testing::FreeLoopbackPort();
  std::unique_ptr<zelk::vmess::testing::V2rayPeer> server, client;
  explicit Peers(const std::string& security) {
    server = std::make_unique<zelk::vmess::testing::V2rayPeer>(
        R"({"log":{"loglevel":"none"},"inbounds":[)" + zelk::vmess::testing::V2rayVmessInbound(server_port, 0) +
            R"(],"outbounds":[{"protocol":"freedom"}]})",
        std::vector<int>{server_port});
    client = std::make_unique<zelk::vmess::testing::V2rayPeer>(
        R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(socks_port) +
            R"(,"protocol":"socks","settings":{"udp":false}}],"outbounds":[{"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
            std::to_string(server_port) + R"(,"users":[{"id":")" + zelk::vmess::testing::kUserID +
            R"(","alterId":0,"security":")" + security + R"("}]}]}}]})",
        std::vector<int>{socks_port});
  }
  bool Ready() const { return server->Ready() && client->Ready(); }
};

Task<void> Send(ConnPtr c) {
  std::vector<std::byte> chunk(256 * 1024, std::byte{7});
  for (size_t sent = 0; sent < kTotal; sent += chunk.size())
    if (!co_await c->Write(chunk)) break;
}

Task<void> Receive(ConnPtr c, size_t* received) {
  std::vector<std::byte> buf(256 * 1024);
  while (*received < kTotal) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    *received += *n;
  }
  (void)c->Close();
}

Task<Result<ConnPtr>> SocksConnect(int socks_port, const zelk::netio::Addr& target) {
  auto c = co_await zelk::netio::DialTCP(Local(socks_port));
  if (!c) co_return c;
  std::vector<std::byte> req = {std::byte{5}, std::byte{1}, std::byte{0}, std::byte{5}, std::byte{1}, std::byte{0}};
  auto addr = *zelk::socks5::ParseAddrToSocksAddr(target);
  req.insert(req.end(), addr.begin(), addr.end());
  if (auto w = co_await (*c)->Write(req); !w) co_return Fail(w.error());
  std::vector<std::byte> reply(2 + 10);
  if (auto r = co_await zelk::netio::ReadFull(**c, reply); !r) co_return Fail(r.error());
  co_return c;
}

Task<void> Transfer(const Peers* peers, const zelk::vmess::Client* ours, size_t* received) {
  auto ex = co_await asio::this_coro::executor;
  auto ln = zelk::netio::ListenTCP(ex, Local(0));
  if (!ln) co_return;
  ConnPtr sender, upstream;
  if (ours) {
    auto [s, client_in] = co_await zelk::testing::TcpPair();
    auto raw = co_await zelk::netio::DialTCP(Local(peers->server_port));
    if (!raw) co_return;
    sender = s;
    upstream = ours->EarlyConn(*raw, (*ln)->LocalAddr());
    asio::co_spawn(ex, [](ConnPtr up, ConnPtr in) -> Task<void> { (void)co_await zelk::netio::Copy(up, in); }(upstream, client_in),
                   asio::detached);
  } else {
    auto c = co_await SocksConnect(peers->socks_port, (*ln)->LocalAddr());
    if (!c) co_return;
    sender = *c;
  }
  asio::co_spawn(ex, Send(sender), asio::detached);
  auto accepted = co_await (*ln)->Accept();
  if (!accepted) co_return;
  co_await asio::co_spawn(accepted->executor, Receive(accepted->conn, received), asio::use_awaitable);
  (void)sender->Close();
  if (upstream) (void)upstream->Close();
  (void)(*ln)->Close();
}

void Throughput(benchmark::State& state, bool ours) {
  const char* security = kSecurities[state.range(0)];
  Peers peers(security);
  if (!peers.Ready()) {
    state.SkipWithError("v2ray did not start");
    return;
  }
  auto client = *zelk::vmess::Client::New(zelk::vmess::testing::kUserID, security, 0, {});
  size_t total = 0;
  for (auto _ : state) {
    asio::io_context io(1);
    size_t received = 0;
    asio::co_spawn(io, Transfer(&peers, ours ? client.get() : nullptr, &received), asio::detached);
    io.run();
    if (received != kTotal) state.SkipWithError("short transfer");
    total += received;
  }
  state.SetLabel(security);
  state.SetBytesProcessed(int64_t(total));
}

void BM_OursThroughput(benchmark::State& state) { Throughput(state, true); }
void BM_V2rayThroughput(benchmark::State& state) { Throughput(state, false); }

long RssKiB(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The process whose command line names the configuration in dir.
std::string PidOf(const std::string& dir) {
  DIR* d = ::opendir("/proc");
  std::string found;
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    std::string name = e->d_name;
    if (name.empty() || !std::isdigit(uint8_t(name[0]))) continue;
    std::ifstream in("/proc/" + name + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find(dir + "/config.json") != std::string::npos) found = name;
  }
  if (d) ::closedir(d);
  return found;
}

Task<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

Task<void> OpenMany(const Peers* peers, const zelk::vmess::Client* ours, const std::string& pid, double* per_1000) {
  auto ex = co_await asio::this_coro::executor;
  // A target that never accepts: the kernel completes the handshakes into its backlog.
  asio::ip::tcp::acceptor target(ex, {asio::ip::address_v4::loopback(), 0});
  target.listen(4096);
  auto to = Local(target.local_endpoint().port());
  std::vector<ConnPtr> conns;
  co_await Sleep(std::chrono::milliseconds(200));
  long before = RssKiB(pid);
  std::array<std::byte, 1> one{std::byte{'x'}};
  for (int i = 0; i < kConns; ++i) {
    ConnPtr c;
    if (ours) {
      auto raw = co_await zelk::netio::DialTCP(Local(peers->server_port));
      if (!raw) break;
      c = ours->EarlyConn(*raw, to);
    } else {
      auto s = co_await SocksConnect(peers->socks_port, to);
      if (!s) break;
      c = *s;
    }
    if (!co_await c->Write(one)) break;
    asio::co_spawn(ex, [](ConnPtr c) -> Task<void> {
      std::array<std::byte, 4096> buf;
      (void)co_await c->Read(buf);
    }(c), asio::detached);
    conns.push_back(std::move(c));
  }
  co_await Sleep(std::chrono::milliseconds(1000));
  long after = RssKiB(pid);
  *per_1000 = conns.size() == size_t(kConns) ? double(after - before) * 1000.0 / kConns : -1;
  for (auto& c : conns) (void)c->Close();
}

void Memory(benchmark::State& state, bool ours) {
  Peers peers("aes-128-gcm");
  if (!peers.Ready()) {
    state.SkipWithError("v2ray did not start");
    return;
  }
  auto client = *zelk::vmess::Client::New(zelk::vmess::testing::kUserID, "aes-128-gcm", 0, {});
  std::string pid = ours ? "self" : PidOf(peers.client->Dir());
  double per_1000 = 0;
  for (auto _ : state) {
    asio::io_context io(1);
    asio::co_spawn(io, OpenMany(&peers, ours ? client.get() : nullptr, pid, &per_1000), asio::detached);
    io.run();
  }
  if (per_1000 < 0) state.SkipWithError("not every connection opened");
  state.counters["rss_KiB_per_1000_conns"] = per_1000;
}

void BM_OursMemory(benchmark::State& state) { Memory(state, true); }
void BM_V2rayMemory(benchmark::State& state) { Memory(state, false); }

BENCHMARK(BM_OursThroughput)->ArgName("security")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_V2rayThroughput)->ArgName("security")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_V2rayMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
