// Throughput of one relayed TCP connection on loopback: a sender writes 64 MiB into the
// relay's inbound socket and a receiver drains the outbound side. Relay (splice between the
// two kernel sockets, and the pooled-buffer path through wrappers) is set against the same
// bytes copied directly between the same two sockets by a plain read/write loop.
// BM_IdleRelays holds 1000 idle relayed connections open and reports what each one costs:
// descriptors (all, and pipes among them), pipe capacity and resident memory.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/net/relay.h"
#include "kernel/common/netio/copy.h"
#include "kernel/common/netio/fd_limit.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/tcp_pair.h"

namespace {

namespace asio = boost::asio;
using zelk::Result;
using zelk::netio::ConnPtr;
using zelk::netio::Task;

constexpr size_t kTotal = 64u << 20;

// Forwards everything; the copy loop cannot see through it, so it moves pooled buffers.
class Opaque final : public zelk::netio::Conn {
 public:
  explicit Opaque(ConnPtr c) : c_(std::move(c)) {}
  Task<Result<size_t>> Read(std::span<std::byte> p) override { return c_->Read(p); }
  Task<Result<size_t>> Write(std::span<const std::byte> p) override { return c_->Write(p); }
  Result<void> Close() override { return c_->Close(); }
  Result<void> CloseWrite() override { return c_->CloseWrite(); }
  bool SupportsCloseWrite() const override { return true; }
  zelk::netio::Addr LocalAddr() const override { return c_->LocalAddr(); }
  zelk::netio::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetReadDeadline(zelk::TimePoint t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(zelk::TimePoint t) override { return c_->SetWriteDeadline(t); }

 private:
  ConnPtr c_;
};

enum Mode { kRelaySplice, kRelayBuffers, kDirectCopy };

Task<void> DirectCopy(ConnPtr dst, ConnPtr src) {
  std::vector<std::byte> buf(32 * 1024);
  for (;;) {
    auto n = co_await src->Read(buf);
    if (!n) break;
    if (!co_await dst->Write(std::span(buf.data(), *n))) break;
  }
  (void)dst->CloseWrite();
}

Task<void> OneTransfer(Mode mode, size_t& received) {
  auto ex = co_await asio::this_coro::executor;
  auto [client, inbound] = co_await zelk::testing::TcpPair();
  auto [outbound, server] = co_await zelk::testing::TcpPair();
  asio::co_spawn(
      ex,
      [](ConnPtr c) -> Task<void> {
        std::vector<std::byte> chunk(256 * 1024, std::byte{7});
        for (size_t sent = 0; sent < kTotal; sent += chunk.size()) {
          if (!co_await c->Write(chunk)) break;
        }
        (void)c->CloseWrite();
      }(client),
      asio::detached);
  if (mode == kDirectCopy) {
    asio::co_spawn(ex, DirectCopy(outbound, inbound), asio::detached);
  } else {
    if (mode == kRelayBuffers) {
      inbound = std::make_shared<Opaque>(inbound);
      outbound = std::make_shared<Opaque>(outbound);
    }
    asio::co_spawn(ex, zelk::net::Relay(inbound, outbound), asio::detached);
  }
  std::vector<std::byte> buf(256 * 1024);
  for (;;) {
    auto n = co_await server->Read(buf);
    if (!n) break;
    received += *n;
  }
  (void)server->Close();
  (void)client->Close();
  (void)inbound->Close();
  (void)outbound->Close();
}

void BM_Transfer(benchmark::State& state) {
  auto mode = static_cast<Mode>(state.range(0));
  size_t total = 0;
  for (auto _ : state) {
    asio::io_context io(1);
    size_t received = 0;
    asio::co_spawn(io, OneTransfer(mode, received), asio::detached);
    io.run();
    if (received != kTotal) state.SkipWithError("short transfer");
    total += received;
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}

BENCHMARK(BM_Transfer)
    ->ArgName("mode")
    ->Arg(kRelaySplice)
    ->Arg(kRelayBuffers)
    ->Arg(kDirectCopy)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What the process holds at one moment.
struct Usage {
  double fds = 0;
  double pipe_fds = 0;
  double pipe_kib = 0;  // capacity of the pipes, counted once per pipe
  double rss_kib = 0;

  static Usage Now() {
    Usage u;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        u.fds += 1;
        std::string link(64, '\0');
        auto path = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n > 5 && link.compare(0, 5, "pipe:") == 0) {
          u.pipe_fds += 1;
          int size = ::fcntl(std::stoi(e->d_name), F_GETPIPE_SZ);
          if (size > 0) u.pipe_kib += size / 2048.0;  // both ends report the same pipe
        }
      }
      ::closedir(d);
    }
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) u.rss_kib = std::stod(line.substr(6));
    }
    return u;
  }
};

constexpr int kIdleRelays = 1000;

Task<void> IdleRelays(benchmark::State* state) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<ConnPtr> ends;
  auto before = Usage::Now();
  for (int i = 0; i < kIdleRelays; ++i) {
    auto [client, inbound] = co_await zelk::testing::TcpPair();
    auto [outbound, server] = co_await zelk::testing::TcpPair();
    asio::co_spawn(ex, zelk::net::Relay(inbound, outbound), asio::detached);
    ends.push_back(client);
    ends.push_back(server);
  }
  // Every relay reaches its waits.
  asio::steady_timer t(ex, std::chrono::milliseconds(300));
  co_await t.async_wait(asio::use_awaitable);
  auto after = Usage::Now();
  // The client and server ends are the test's own: two of the four sockets per connection.
  state->counters["fds_per_conn"] = (after.fds - before.fds) / kIdleRelays;
  state->counters["relay_fds_per_conn"] = (after.fds - before.fds) / kIdleRelays - 2;
  state->counters["pipe_fds_per_conn"] = (after.pipe_fds - before.pipe_fds) / kIdleRelays;
  state->counters["pipe_kib_per_conn"] = (after.pipe_kib - before.pipe_kib) / kIdleRelays;
  state->counters["rss_kib_per_conn"] = (after.rss_kib - before.rss_kib) / kIdleRelays;
  for (auto& c : ends) (void)c->Close();
}

void BM_IdleRelays(benchmark::State& state) {
  (void)zelk::netio::RaiseOpenFileLimit();  // 1000 relays hold 4000 sockets and more
  for (auto _ : state) {
    asio::io_context io(1);
    asio::co_spawn(io, IdleRelays(&state), asio::detached);
    io.run();
  }
}

BENCHMARK(BM_IdleRelays)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
