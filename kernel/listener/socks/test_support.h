// Test support of the local proxy listeners: a running kernel executor, a tunnel that sends
// everything to DIRECT, a small HTTP origin with keep-alive, a UDP echo server and curl as
// the client.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "kernel/adapter/outbound/direct.h"
#include "kernel/adapter/proxy.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/component/resolver/hosts.h"
#include "kernel/component/resolver/resolver.h"
#include "kernel/listener/inbound/ipfilter.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::listener::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// An HTTP/1.1 origin on loopback: every request is answered 200 with the body "origin:" and
// the request's target (and the request body after a "|" when it has a Content-Length);
// connections are kept alive. The last request head is kept for inspection.
class Origin {
 public:
  explicit Origin(asio::any_io_executor ex)
      : acceptor_(std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
    asio::co_spawn(ex, Serve(acceptor_, state_), asio::detached);
  }
  ~Origin() {
    asio::post(acceptor_->get_executor(), [a = acceptor_] { a->close(); });
  }
  uint16_t Port() const { return acceptor_->local_endpoint().port(); }
  std::string URL(const std::string& path = "/hello") const {
    return "http://127.0.0.1:" + std::to_string(Port()) + path;
  }
  std::string LastHead() const {
    std::lock_guard lock(state_->mu);
    return state_->lastHead;
  }
  int Connections() const { return state_->connections.load(); }

 private:
  struct State {
    mutable std::mutex mu;
    std::string lastHead;
    std::atomic<int> connections{0};
  };

  static asio::awaitable<void> Serve(std::shared_ptr<tcp::acceptor> a, std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, sock] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++st->connections;
      asio::co_spawn(a->get_executor(), Conn(std::move(sock), st), asio::detached);
    }
  }

  static asio::awaitable<void> Conn(tcp::socket s, std::shared_ptr<State> st) {
    asio::streambuf in;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(s, in, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
      in.consume(n);
      {
        std::lock_guard lock(st->mu);
        st->lastHead = head;
      }
      std::string target = head.substr(head.find(' ') + 1);
      target = target.substr(0, target.find(' '));
      std::string body = target == "/big" ? std::string(4 << 20, 'x') : "origin:" + target;
      if (auto cl = head.find("Content-Length: "); cl != std::string::npos) {
        size_t len = std::stoul(head.substr(cl + 16));
        if (in.size() < len) {
          auto [rec, m] = co_await asio::async_read(s, in, asio::transfer_exactly(len - in.size()),
                                                    asio::as_tuple(asio::use_awaitable));
          if (rec) co_return;
        }
        body += "|" + std::string(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + len);
        in.consume(len);
      }
      std::string resp =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
          body;
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(resp), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  std::shared_ptr<tcp::acceptor> acceptor_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Sends every datagram back to its sender.
class UDPEcho {
 public:
  explicit UDPEcho(asio::any_io_executor ex)
      : sock_(std::make_shared<udp::socket>(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
    asio::co_spawn(
        ex,
        [](std::shared_ptr<udp::socket> s) -> asio::awaitable<void> {
          std::array<char, 2048> buf;
          for (;;) {
            udp::endpoint from;
            auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            co_await s->async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(asio::use_awaitable));
          }
        }(sock_),
        asio::detached);
  }
  ~UDPEcho() {
    asio::post(sock_->get_executor(), [s = sock_] { s->close(); });
  }
  uint16_t Port() const { return sock_->local_endpoint().port(); }

 private:
  std::shared_ptr<udp::socket> sock_;
};

// Every peer may use the default listeners; nobody skips authentication.
inline void AllowAllPeers() {
  inbound::SetAllowedIPs({{asio::ip::make_address("0.0.0.0"), 0}, {asio::ip::make_address("::"), 0}});
  inbound::SetDisAllowedIPs({});
  inbound::SetSkipAuthPrefixes({});
}

// A started runtime and a running tunnel in direct mode with DIRECT as its only proxy. One
// serves the whole test program (Shared): the statistics manager frees finished connections
// late, on whichever thread passes by, so their sockets must not outlive their io_context. The
// shared rig is never destroyed, but its threads end once the tests have run, before the
// program's exit destroys what a task still running on them would use (OpenSSL's state).
class Rig {
 public:
  explicit Rig(unsigned threads = 2) : rt_(threads) {
    rt_.Start();
    tunnel_ = std::make_shared<zelk::tunnel::Tunnel>();
    tunnel_->SetExecutor(rt_.Executor());
    zelk::tunnel::ProxyMap proxies;
    proxies["DIRECT"] = adapter::NewProxy(outbound::NewDirect());
    tunnel_->UpdateProxies(std::move(proxies), {});
    tunnel_->SetMode(zelk::tunnel::TunnelMode::Direct);
    tunnel_->OnRunning();
    // As in the core, the hosts table maps localhost whatever the system resolver is: a test
    // program that links the DNS package has that package's resolver installed at start, which
    // asks the network's servers and not the hosts file.
    if (auto hosts = resolver::ParseHosts({})) resolver::DefaultHosts.Store(*hosts);
  }
  ~Rig() {
    // The tunnel's UDP workers end while the executor still runs.
    asio::co_spawn(
        rt_.MakeStrand(),
        [](zelk::tunnel::TunnelPtr t) -> asio::awaitable<void> {
          t.reset();
          co_return;
        }(std::move(tunnel_)),
        asio::use_future)
        .get();
    rt_.Stop();
  }
  static Rig& Shared() {
    static Rig* rig = [] {
      auto* made = new Rig();
      ::testing::AddGlobalTestEnvironment(new StopAtEnd(made));
      return made;
    }();
    return *rig;
  }
  Runtime& runtime() { return rt_; }
  asio::any_io_executor Executor() { return rt_.Executor(); }
  const std::shared_ptr<zelk::tunnel::Tunnel>& Tunnel() const { return tunnel_; }

 private:
  // Stops the shared rig's threads after the last test, and starts them again for the next
  // round of a repeated run; its io_contexts stay.
  class StopAtEnd final : public ::testing::Environment {
   public:
    explicit StopAtEnd(Rig* rig) : rig_(rig) {}
    void SetUp() override { rig_->rt_.Start(); }
    void TearDown() override { rig_->rt_.Stop(); }

   private:
    Rig* rig_;
  };

  Runtime rt_;
  std::shared_ptr<zelk::tunnel::Tunnel> tunnel_;
};

struct CurlResult {
  int status = -1;  // curl's exit status
  std::string out;
};

// Runs curl with the arguments (quoted by the caller) and a 5 s limit; skips the test when
// curl is missing.
inline CurlResult Curl(const std::string& args) {
  CurlResult r;
  std::string cmd = "curl -sS --max-time 5 " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline bool HaveCurl() { return std::filesystem::exists("/usr/bin/curl"); }

// The port of a "host:port" text.
inline uint16_t PortOf(const std::string& hostport) {
  return static_cast<uint16_t>(std::stoi(hostport.substr(hostport.rfind(':') + 1)));
}

// The number of pipe descriptors the process holds.
inline int OpenPipes() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("pipe:")) ++n;
  }
  return n;
}

// A blocking loopback TCP client for raw handshakes.
class RawClient {
 public:
  // Reads give up after `seconds` without a byte.
  explicit RawClient(uint16_t port, int seconds = 3) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connected() const { return connected_; }
  void Send(const std::string& b) { (void)::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  void ShutWrite() { ::shutdown(fd_, SHUT_WR); }
  // Everything until the peer closes (or the wait for a byte passes); `closed` tells which.
  std::string ReadToEnd(bool* closed = nullptr) {
    std::string out;
    std::array<char, 4096> buf;
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) {
        if (closed) *closed = n == 0 || errno == ECONNRESET;
        return out;
      }
      out.append(buf.data(), static_cast<size_t>(n));
    }
  }
  // Everything up to and including `needle` (less when the peer closes or the wait passes).
  std::string ReadUntil(const std::string& needle) {
    std::string out;
    char ch;
    while (out.find(needle) == std::string::npos && ::recv(fd_, &ch, 1, 0) == 1) out.push_back(ch);
    return out;
  }
  // Exactly n bytes (fewer when the peer closes or the wait passes).
  std::string Read(size_t n) {
    std::string out;
    std::array<char, 4096> buf;
    while (out.size() < n) {
      ssize_t got = ::recv(fd_, buf.data(), std::min(buf.size(), n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf.data(), static_cast<size_t>(got));
    }
    return out;
  }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

inline std::string Hex(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace zelk::listener::testing
