// Our Trojan client against v2ray's own, in one run, through the same trojan-gfw server on
// loopback (TLS, TCP network):
//   throughput: 64 MiB from the bench to a sink thread, through our outbound or through a
//               v2ray client (dokodemo-door inbound, trojan outbound) fed over plain TCP;
//   memory:     resident memory added per 1,000 open connections, our process against the
//               v2ray client process, each connection holding one byte at a target in a
//               child process.
// Prints MiB/s, KiB per connection and the ratios ours / v2ray.
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/adapter/outbound/trojan/test_peers.h"
#include "kernel/common/netio/copy.h"

namespace {

namespace asio = boost::asio;
namespace tt = zelk::outbound::trojantest;
using zelk::netio::ConnPtr;
using zelk::netio::Task;

constexpr size_t kTotal = 64u << 20;
constexpr int kConns = 1000;

// Accepts on a thread of its own and counts what each connection brings.
class Sink {
 public:
  Sink() {
    ln_ = *zelk::netio::ListenTCP(io_.get_executor(), *zelk::netio::ParseAddrPort("tcp", "127.0.0.1:0"));
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Sink() {
    asio::post(io_, [this] { (void)ln_->Close(); });
    work_.reset();
    io_.stop();
    thread_.join();
  }
  int Port() const { return ln_->LocalAddr().port; }
  void Reset() { received_ = 0; }
  size_t Received() const { return received_.load(); }

 private:
  Task<void> Accept() {
    for (;;) {
      auto c = co_await ln_->Accept();
      if (!c) co_return;
      asio::co_spawn(io_, Drain(c->conn), asio::detached);
    }
  }
  Task<void> Drain(ConnPtr c) {
    std::vector<std::byte> buf(256 * 1024);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      received_ += *n;
    }
    (void)c->Close();
  }
  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::shared_ptr<zelk::netio::TcpListener> ln_;
  std::atomic<size_t> received_{0};
  std::thread thread_;
};

// A child process that accepts connections and holds them without reading.
class HoldTarget {
 public:
  HoldTarget() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4096);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<int> held;
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0) held.push_back(c);
      }
    }
    ::close(fd);
  }
  ~HoldTarget() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int Port() const { return port_; }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The one child of this process running `exe` (the v2ray client).
pid_t ChildPidOf(const char* exe) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(stat)), {});
    auto close = s.rfind(')');
    if (close == std::string::npos || close + 4 >= s.size()) continue;
    std::ifstream cmd(entry.path() / "cmdline");
    std::string c;
    std::getline(cmd, c, '\0');
    if (std::atoi(s.c_str() + close + 4) == ::getpid() && c == exe) return std::stoi(name);
  }
  return 0;
}

void RunIO(std::function<Task<void>()> f) {
  asio::io_context io(1);
  asio::co_spawn(io, f(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

Task<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Sends kTotal bytes over c and waits until the sink has them all; seconds taken.
Task<void> Pump(ConnPtr c, const Sink& sink) {
  std::vector<std::byte> chunk(256 * 1024, std::byte{7});
  for (size_t sent = 0; sent < kTotal; sent += chunk.size())
    if (!co_await c->Write(chunk)) break;
  while (sink.Received() < kTotal) co_await Sleep(std::chrono::milliseconds(1));
  (void)c->Close();
}

double Throughput(Sink& sink, std::function<Task<zelk::Result<ConnPtr>>()> dial) {
  sink.Reset();
  auto start = std::chrono::steady_clock::now();
  bool ok = false;
  RunIO([&]() -> Task<void> {
    auto c = co_await dial();
    if (!c) {
      std::fprintf(stderr, "dial: %s\n", c.error().Message().c_str());
      co_return;
    }
    co_await Pump(*c, sink);
    ok = true;
  });
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return ok ? kTotal / secs / (1 << 20) : 0;
}

// KiB of resident memory of `pid` added by kConns connections that `dial` opens.
double MemoryPerThousand(pid_t pid, std::function<Task<zelk::Result<ConnPtr>>()> dial) {
  long before = 0, after = 0;
  RunIO([&]() -> Task<void> {
    co_await Sleep(std::chrono::milliseconds(300));
    before = RssKiB(pid);
    std::vector<ConnPtr> conns;
    std::byte one{1};
    for (int i = 0; i < kConns; ++i) {
      auto c = co_await dial();
      if (!c) {
        std::fprintf(stderr, "dial %d: %s\n", i, c.error().Message().c_str());
        break;
      }
      (void)co_await (*c)->Write(std::span(&one, 1));
      conns.push_back(*c);
    }
    co_await Sleep(std::chrono::milliseconds(3000));
    after = RssKiB(pid);
    for (auto& c : conns) (void)c->Close();
    co_await Sleep(std::chrono::milliseconds(200));
  });
  return double(after - before) * 1000.0 / kConns;
}

}  // namespace

int main() {
  rlimit lim;
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (!zelk::testing::HaveProgram(tt::kTrojanGfw) || !zelk::testing::HaveProgram(zelk::ws::wstest::kV2ray)) {
    std::fprintf(stderr, "needs /usr/bin/trojan and /usr/bin/v2ray\n");
    return 1;
  }
  Sink sink;
  HoldTarget hold;
  tt::TrojanGfw server;
  if (!server.Ready()) return 1;

  const int sinkDoor = zelk::testing::FreeLoopbackPort(), holdDoor = zelk::testing::FreeLoopbackPort();
  auto door = [](int port, int to) {
    return R"({"listen":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":)" + std::to_string(to) +
           R"(,"network":"tcp"}})";
  };
  std::string config = R"({"log":{"loglevel":"none"},"inbounds":[)" + door(sinkDoor, sink.Port()) + "," +
                       door(holdDoor, hold.Port()) +
                       R"(],"outbounds":[{"protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1","port":)" +
                       std::to_string(server.Port()) + R"(,"password":")" + tt::kPassword +
                       R"("}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"example.test","allowInsecure":true}}}]})";
  zelk::ws::wstest::V2ray client(config, sinkDoor);
  if (!client.Ready()) return 1;
  const pid_t v2rayPid = ChildPidOf(zelk::ws::wstest::kV2ray);

  auto trojan = tt::TrojanFromYaml("{name: bench, server: 127.0.0.1, port: " + std::to_string(server.Port()) +
                                   ", password: " + tt::kPassword + ", sni: example.test}");
  if (!trojan) {
    std::fprintf(stderr, "%s\n", trojan.error().Message().c_str());
    return 1;
  }
  auto ours = [&](int port) {
    return [&, port]() -> Task<zelk::Result<ConnPtr>> {
      auto to = *zelk::netio::ParseAddrPort("tcp", "127.0.0.1:" + std::to_string(port));
      auto c = co_await (*trojan)->DialContext(zelk::Context::Background(), tt::MetadataTo(to, zelk::constant::NetWork::TCP));
      if (!c) co_return zelk::Fail(c.error());
      co_return ConnPtr(*c);
    };
  };
  auto theirs = [](int port) {
    return [port]() -> Task<zelk::Result<ConnPtr>> {
      co_return co_await zelk::netio::DialTCP(*zelk::netio::ParseAddrPort("tcp", "127.0.0.1:" + std::to_string(port)));
    };
  };

  double oursBest = 0, theirsBest = 0;
  for (int round = 0; round < 3; ++round) {
    oursBest = std::max(oursBest, Throughput(sink, ours(sink.Port())));
    theirsBest = std::max(theirsBest, Throughput(sink, theirs(sinkDoor)));
  }
  std::printf("throughput MiB/s: ours %.1f, v2ray client %.1f, ratio %.2fx\n", oursBest, theirsBest,
              theirsBest > 0 ? oursBest / theirsBest : 0.0);

  double oursMem = MemoryPerThousand(0, ours(hold.Port()));
  double theirsMem = MemoryPerThousand(v2rayPid, theirs(holdDoor));
  std::printf("resident KiB per 1,000 connections: ours %.0f, v2ray client %.0f, ratio %.2fx\n", oursMem, theirsMem,
              theirsMem > 0 ? oursMem / theirsMem : 0.0);
  return 0;
}
