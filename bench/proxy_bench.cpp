// The local proxy ports on loopback, set side by side in one run:
//  - BM_Throughput: 64 MiB uploaded to a sink directly, through the mixed port (HTTP CONNECT
//    and SOCKS5, relayed to DIRECT) and through dante-server as a SOCKS5 relay;
//  - BM_ConnectionsPerSecond: new SOCKS5 connections through the mixed port, each fetching one
//    byte from the sink, against the same connections made directly;
//  - BM_IdleRelayMemory: resident memory per idle connection relayed through the mixed port.
// Clients and sinks are plain blocking sockets on threads of their own, the same for every
// path, so only the path in between differs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/plain_socket.h"
#include "bench/proc_usage.h"
#include "kernel/adapter/outbound/direct.h"
#include "kernel/adapter/proxy.h"
#include "kernel/common/log/log.h"
#include "kernel/common/netio/fd_limit.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/listener/inbound/ipfilter.h"
#include "kernel/listener/mixed/mixed.h"
#include "kernel/tunnel/tunnel.h"

namespace {

namespace asio = boost::asio;
namespace log = zelk::log;
using namespace std::chrono_literals;

constexpr size_t kTotal = 64u << 20;

using zelk::bench::RecvN;
using zelk::bench::SendAll;

int Listen(uint16_t& port) { return zelk::bench::ListenLoopback(port); }
int Dial(uint16_t port) { return zelk::bench::DialLoopback(port); }

void CloseHard(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// An HTTP CONNECT to 127.0.0.1:port over fd.
bool HttpConnect(int fd, uint16_t port) {
  std::string req =
      "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (!SendAll(fd, req.data(), req.size())) return false;
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, &c, 1, 0) != 1) return false;
    head.push_back(c);
  }
  return head.starts_with("HTTP/1.1 200");
}

// The kernel side: a runtime, a tunnel that sends everything to DIRECT, a mixed port.
struct Kernel {
  Kernel() : rt(2) {
    log::SetLevel(zelk::log::LogLevel::Warning);
    rt.Start();
    tunnel = std::make_shared<zelk::tunnel::Tunnel>();
    tunnel->SetExecutor(rt.Executor());
    zelk::tunnel::ProxyMap proxies;
    proxies["DIRECT"] = zelk::adapter::NewProxy(zelk::outbound::NewDirect());
    tunnel->UpdateProxies(std::move(proxies), {});
    tunnel->SetMode(zelk::tunnel::TunnelMode::Direct);
    tunnel->OnRunning();
    zelk::listener::inbound::SetAllowedIPs({{asio::ip::make_address("0.0.0.0"), 0}});
    mixed = *zelk::listener::mixed::New(rt.Executor(), "127.0.0.1:0", tunnel, {});
    port = static_cast<uint16_t>(std::stoi(mixed->Address().substr(mixed->Address().rfind(':') + 1)));
  }
  static Kernel& Get() {
    static Kernel* k = new Kernel();  // lives to the end of the process, as the core's does
    return *k;
  }
  zelk::Runtime rt;
  std::shared_ptr<zelk::tunnel::Tunnel> tunnel;
  zelk::listener::mixed::ListenerPtr mixed;
  uint16_t port = 0;
};

// dante-server as a SOCKS5 relay on loopback, with a configuration of its own.
struct Dante {
  Dante() {
    if (!std::filesystem::exists("/usr/sbin/danted")) return;
    int probe = Listen(port);
    ::close(probe);
    conf = "/tmp/proxy_bench_danted_" + std::to_string(::getpid()) + ".conf";
    std::ofstream(conf) << "logoutput: /dev/null\ninternal: 127.0.0.1 port = " << port
                        << "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                           "user.privileged: root\nuser.unprivileged: nobody\n"
                           "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                           "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
    pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/sbin/danted", "danted", "-f", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      int fd = Dial(port);
      if (fd >= 0) {
        ::close(fd);
        ready = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Dante() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (!conf.empty()) std::filesystem::remove(conf);
  }
  static Dante& Get() {
    static Dante d;
    return d;
  }
  uint16_t port = 0;
  pid_t pid = -1;
  bool ready = false;
  std::string conf;
};

enum Path { kDirect, kMixedHttpConnect, kMixedSocks5, kDanteSocks5 };

// Opens a connection to 127.0.0.1:target along the path; -1 on failure.
int Open(Path path, uint16_t target) {
  switch (path) {
    case kDirect:
      return Dial(target);
    case kMixedHttpConnect: {
      int fd = Dial(Kernel::Get().port);
      if (fd >= 0 && !HttpConnect(fd, target)) {
        ::close(fd);
        return -1;
      }
      return fd;
    }
    case kMixedSocks5:
    case kDanteSocks5: {
      int fd = Dial(path == kMixedSocks5 ? Kernel::Get().port : Dante::Get().port);
      if (fd >= 0 && !zelk::bench::Socks5Connect(fd, target)) {
        ::close(fd);
        return -1;
      }
      return fd;
    }
  }
  return -1;
}

void BM_Throughput(benchmark::State& state) {
  auto path = static_cast<Path>(state.range(0));
  if (path == kDanteSocks5 && !Dante::Get().ready) {
    state.SkipWithError("dante-server is not available");
    return;
  }
  if (path != kDirect && path != kDanteSocks5) Kernel::Get();
  uint16_t sinkPort = 0;
  int lfd = Listen(sinkPort);
  std::vector<char> chunk(256 * 1024, 7);
  size_t total = 0;
  for (auto _ : state) {
    auto received = std::async(std::launch::async, [lfd] {
      int c = ::accept(lfd, nullptr, nullptr);
      size_t n = 0;
      std::vector<char> buf(256 * 1024);
      for (ssize_t r; (r = ::recv(c, buf.data(), buf.size(), 0)) > 0;) n += static_cast<size_t>(r);
      ::close(c);
      return n;
    });
    int fd = Open(path, sinkPort);
    if (fd < 0) {
      state.SkipWithError("connect failed");
      ::shutdown(lfd, SHUT_RDWR);
      break;
    }
    for (size_t sent = 0; sent < kTotal; sent += chunk.size()) SendAll(fd, chunk.data(), chunk.size());
    ::shutdown(fd, SHUT_WR);
    size_t got = received.get();
    ::close(fd);
    if (got != kTotal) state.SkipWithError("short transfer");
    total += got;
  }
  ::close(lfd);
  state.SetBytesProcessed(static_cast<int64_t>(total));
}

BENCHMARK(BM_Throughput)
    ->ArgName("path")
    ->Arg(kDirect)
    ->Arg(kMixedHttpConnect)
    ->Arg(kMixedSocks5)
    ->Arg(kDanteSocks5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A sink that answers every connection with one byte and closes it.
struct OneByteServer {
  OneByteServer() {
    fd = Listen(port);
    thread = std::thread([this] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        (void)::send(c, "x", 1, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~OneByteServer() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }
  int fd = -1;
  uint16_t port = 0;
  std::thread thread;
};

constexpr int kClients = 4;

void BM_ConnectionsPerSecond(benchmark::State& state) {
  auto path = static_cast<Path>(state.range(0));
  if (path != kDirect) Kernel::Get();
  OneByteServer server;
  int64_t done = 0;
  for (auto _ : state) {
    std::atomic<int64_t> ok{0}, failed{0};
    auto until = std::chrono::steady_clock::now() + 1s;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&] {
        while (std::chrono::steady_clock::now() < until) {
          int fd = Open(path, server.port);
          char b;
          if (fd >= 0 && ::recv(fd, &b, 1, 0) == 1) {
            ++ok;
          } else {
            ++failed;
          }
          if (fd >= 0) CloseHard(fd);
        }
      });
    }
    for (auto& t : clients) t.join();
    done += ok.load();
    state.counters["failed"] = static_cast<double>(failed.load());
  }
  state.counters["conns_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ConnectionsPerSecond)
    ->ArgName("path")
    ->Arg(kDirect)
    ->Arg(kMixedSocks5)
    ->Arg(kMixedHttpConnect)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

constexpr int kIdle = 2000;

// Connections relayed through the mixed port to a sink that accepts and holds them; the
// client and sink ends are plain descriptors, so the resident memory that grows is the
// kernel process's.
void BM_IdleRelayMemory(benchmark::State& state) {
  (void)zelk::netio::RaiseOpenFileLimit();
  Kernel::Get();
  uint16_t sinkPort = 0;
  int lfd = Listen(sinkPort);
  for (auto _ : state) {
    std::vector<int> held;
    std::thread acceptor([&] {
      for (int i = 0; i < kIdle; ++i) held.push_back(::accept(lfd, nullptr, nullptr));
    });
    std::vector<int> clients;
    double before = zelk::bench::ResidentKiB(::getpid());
    for (int i = 0; i < kIdle; ++i) clients.push_back(Open(kMixedSocks5, sinkPort));
    acceptor.join();
    std::this_thread::sleep_for(300ms);
    double after = zelk::bench::ResidentKiB(::getpid());
    state.counters["rss_kib_per_conn"] = (after - before) / kIdle;
    state.counters["failed"] = static_cast<double>(std::count(clients.begin(), clients.end(), -1));
    for (int fd : clients) {
      if (fd >= 0) CloseHard(fd);
    }
    for (int fd : held) ::close(fd);
  }
  ::close(lfd);
}

BENCHMARK(BM_IdleRelayMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
