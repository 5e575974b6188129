// Test support of the Trojan outbound: a trusted test CA, the two real Trojan servers
// (trojan-gfw and v2ray's trojan inbound) on loopback ports, local echo targets and dials of
// them from several threads at once, and the outbound built from a YAML entry as the proxy
// parser builds it.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kernel/adapter/outbound/trojan/trojan.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/structure/value.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/ca/ca.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/ws/testing_v2ray.h"

namespace zelk::outbound::trojantest {

inline constexpr const char* kTrojanGfw = "/usr/bin/trojan";
inline constexpr const char* kPassword = "outbound-peer-password";

// One CA for the process, trusted by the kernel's pool (which only grows).
inline tls::testing::TestPki& TrustedPki() {
  static tls::testing::TestPki pki;
  static const bool trusted = ca::AddCertificate(pki.CA().CertPEM()).has_value();
  (void)trusted;
  return pki;
}

// trojan-gfw's server; connections with a wrong password go to `fallbackPort`.
class TrojanGfw {
 public:
  explicit TrojanGfw(int fallbackPort = 9) : port_(zelk::testing::FreeLoopbackPort()) {
    auto& pki = TrustedPki();
    auto [cert, key] = pki.Files(pki.Leaf("P-256"), "trojan-gfw");
    auto config = pki.Write("trojan-gfw-" + std::to_string(port_) + ".json",
                            R"({"run_type":"server","local_addr":"127.0.0.1","local_port":)" + std::to_string(port_) +
                                R"(,"remote_addr":"127.0.0.1","remote_port":)" + std::to_string(fallbackPort) +
                                R"(,"password":[")" + kPassword + R"("],"log_level":5,"ssl":{"cert":")" + cert +
                                R"(","key":")" + key + R"(","alpn":["http/1.1"]}})");
    proc_ = std::make_unique<zelk::testing::PeerProcess>(std::vector<std::string>{kTrojanGfw, "-c", config});
    ready_ = proc_->Started() && zelk::testing::WaitTcpListening(port_);
  }
  bool Ready() const { return ready_; }
  int Port() const { return port_; }

 private:
  int port_;
  std::unique_ptr<zelk::testing::PeerProcess> proc_;
  bool ready_ = false;
};

// v2ray's trojan inbound over TLS, on "tcp" or "ws" (path /trojan-ws).
class V2rayTrojan {
 public:
  explicit V2rayTrojan(const std::string& network) : port_(zelk::testing::FreeLoopbackPort()) {
    auto& pki = TrustedPki();
    auto [cert, key] = pki.Files(pki.Leaf("P-256"), "v2ray-trojan");
    std::string stream = R"({"network":")" + network +
                         R"(","security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + cert +
                         R"(","keyFile":")" + key + R"("}]},"wsSettings":{"path":"/trojan-ws"}})";
    std::string config = R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" +
                         std::to_string(port_) + R"(,"protocol":"trojan","settings":{"clients":[{"password":")" +
                         kPassword + R"("}]},"streamSettings":)" + stream +
                         R"(}],"outbounds":[{"protocol":"freedom"}]})";
    v2ray_ = std::make_unique<ws::wstest::V2ray>(config, port_);
  }
  bool Ready() const { return v2ray_->Ready(); }
  int Port() const { return port_; }

 private:
  int port_;
  std::unique_ptr<ws::wstest::V2ray> v2ray_;
};

inline Result<std::shared_ptr<Trojan>> TrojanFromYaml(const std::string& yaml) {
  auto v = structure::ParseYaml(yaml);
  if (!v || !v->IsMap()) return Fail(Error("bad yaml: " + yaml));
  TrojanOption option;
  if (auto r = structure::ProxyDecoder().Decode(v->AsMap(), &option); !r) return Fail(std::move(r.error()));
  return NewTrojan(std::move(option));
}

inline api::MetadataPtr MetadataTo(const netio::Addr& to, api::NetWork network) {
  auto m = std::make_shared<api::Metadata>();
  m->NetWork = network;
  m->DstIP = to.ip;
  m->DstPort = to.port;
  return m;
}

// A TCP echo target on loopback.
inline netio::Task<std::shared_ptr<netio::TcpListener>> StartEchoTarget() {
  auto ex = co_await boost::asio::this_coro::executor;
  auto ln = *netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
  boost::asio::co_spawn(
      ex,
      [ln]() -> netio::Task<void> {
        for (;;) {
          auto c = co_await ln->Accept();
          if (!c) co_return;
          boost::asio::co_spawn(c->executor, zelk::testing::Echo(c->conn), boost::asio::detached);
        }
      },
      boost::asio::detached);
  co_return ln;
}

// Dials the adapter from `threads` threads at once, each on its own I/O context and each
// `perThread` times, and sends one line over each connection to an echo target of its own;
// the number of lines that came back whole.
inline int EchoFromThreads(api::ProxyAdapter& adapter, int threads, int perThread) {
  std::atomic<int> echoed{0};
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i) {
    running.emplace_back([&] {
      zelk::testing::RunTask([&]() -> netio::Task<void> {
        auto target = co_await StartEchoTarget();
        for (int k = 0; k < perThread; ++k) {
          auto conn =
              co_await adapter.DialContext(Context::Background(), MetadataTo(target->LocalAddr(), api::NetWork::TCP));
          if (!conn) continue;
          std::string msg = "hello " + std::to_string(k);
          if (!co_await (*conn)->Write(std::as_bytes(std::span(msg)))) continue;
          std::string back(msg.size(), '\0');
          if (co_await netio::ReadFull(**conn, std::as_writable_bytes(std::span(back))) && back == msg) {
            ++echoed;
          }
          (void)(*conn)->Close();
        }
        (void)target->Close();
      });
    });
  }
  for (auto& th : running) th.join();
  return echoed.load();
}

// A UDP echo target on loopback.
inline netio::Task<netio::PacketConnPtr> StartUdpEchoTarget() {
  auto ex = co_await boost::asio::this_coro::executor;
  using boost::asio::ip::udp;
  udp::socket s(ex);
  s.open(udp::v4());
  s.bind({boost::asio::ip::address_v4::loopback(), 0});
  netio::PacketConnPtr pc = netio::NewUdpConn(std::move(s));
  boost::asio::co_spawn(
      ex,
      [pc]() -> netio::Task<void> {
        std::vector<std::byte> buf(65536);
        for (;;) {
          auto in = co_await pc->ReadFrom(buf);
          if (!in || !co_await pc->WriteTo(std::span(buf).first(in->n), in->from)) co_return;
        }
      },
      boost::asio::detached);
  co_return pc;
}

}  // namespace zelk::outbound::trojantest
