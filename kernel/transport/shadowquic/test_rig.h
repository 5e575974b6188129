// Our ShadowQUIC server on a loop of its own for tests: TCP streams are echoed back, UDP
// packets answered with their own payload from the address they were sent to. It records the
// inbound user and the source address of what it was handed.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <set>
#include <string>

#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/testing/loop.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/quic/listener.h"
#include "kernel/transport/quic/testing/test_support.h"
#include "kernel/transport/shadowquic/client.h"
#include "kernel/transport/shadowquic/jls.h"
#include "kernel/transport/shadowquic/server.h"

namespace zelk::shadowquic::testing {

inline const jls::User kUser{"alice", "correct horse"};

struct Seen {
  std::mutex mu;
  std::set<std::string> users, udp_sources;
  int tcp = 0, udp = 0;
};

inline netio::Task<void> Echo(netio::ConnPtr c) {
  std::vector<std::byte> buf(16384);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n || *n == 0) break;
    if (!co_await c->Write(std::span(buf).first(*n))) break;
  }
  (void)c->Close();
}

class TestServer {
 public:
  // `wrap` may put a layer of the test's over the server's socket.
  explicit TestServer(std::function<void(ServerOption&)> edit = nullptr,
                      std::function<netio::PacketConnPtr(netio::PacketConnPtr)> wrap = nullptr) {
    ServerOption o;
    auto tls = std::make_shared<tls::ServerConfig>();
    tls->certificate = pki_.Certificate(pki_.Leaf("P-256"));
    tls->alpn = {"h3"};
    o.TLSConfig = tls;
    o.Users = {kUser, {"bob", "other"}};
    o.QUICConfig.max_datagram_frame_size = 1400;
    o.QUICConfig.max_incoming_bidi_streams = 1000;
    o.QUICConfig.max_incoming_uni_streams = 1000;
    o.HandleTcpFn = [this, ex = loop_.Executor()](netio::ConnPtr c, socks5::Addr, Additions extra) -> Result<void> {
      Note(extra, nullptr);
      boost::asio::co_spawn(boost::asio::make_strand(ex), Echo(std::move(c)), boost::asio::detached);
      return {};
    };
    o.HandleUdpFn = [this, ex = loop_.Executor()](socks5::Addr target, api::UDPPacketPtr p,
                                                  Additions extra) -> Result<void> {
      Note(extra, p.get());
      boost::asio::co_spawn(
          boost::asio::make_strand(ex),
          [](api::UDPPacketPtr p, socks5::Addr target) -> netio::Task<void> {
            std::vector<std::byte> copy(p->Data().begin(), p->Data().end());
            (void)co_await p->WriteBack(copy, AddrToNetAddr(target));
            p->Drop();
          }(std::move(p), std::move(target)),
          boost::asio::detached);
      return {};
    };
    if (edit) edit(o);
    server_ = loop_.Run(
        [](ServerOption o,
           std::function<netio::PacketConnPtr(netio::PacketConnPtr)> wrap) -> netio::Task<std::shared_ptr<Server>> {
          auto ex = co_await boost::asio::this_coro::executor;
          boost::asio::ip::udp::socket s(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
          netio::PacketConnPtr pc = netio::NewUdpConn(std::move(s));
          if (wrap) pc = wrap(std::move(pc));
          auto server = co_await Server::New(std::move(o), std::move(pc));
          if (!server) co_return nullptr;
          boost::asio::co_spawn(
              ex, [](std::shared_ptr<Server> s) -> netio::Task<void> { (void)co_await s->Serve(); }(*server),
              boost::asio::detached);
          co_return *server;
        }(std::move(o), std::move(wrap)));
  }
  // Waits until every association of the process has gone, so no task of ours is still
  // waiting when the loops stop.
  ~TestServer() {
    if (!server_) return;
    loop_.Run([](std::shared_ptr<Server> s) -> netio::Task<void> {
      (void)s->Close();
      (void)co_await quic::testing::WaitUntil([] { return Association::Alive() == 0; }, std::chrono::seconds(8));
    }(std::move(server_)));
  }
  bool Running() const { return server_ != nullptr; }
  uint16_t Port() const { return server_->Addr().port; }
  Seen seen;

 private:
  void Note(const Additions& extra, api::UDPPacket* p) {
    api::Metadata m;
    for (const auto& a : extra) a(m);
    std::lock_guard lock(seen.mu);
    seen.users.insert(m.InUser);
    if (p) {
      ++seen.udp;
      seen.udp_sources.insert(p->LocalAddr().String());
    } else {
      ++seen.tcp;
    }
  }

  tls::testing::TestPki pki_;
  zelk::testing::Loop loop_;
  std::shared_ptr<Server> server_;
};

// A client option that dials the server at 127.0.0.1:port as `user`.
// One dial of the test server on 127.0.0.1:port with this version.
// With a session cache the server's tickets are kept there and offered again, with 0-RTT.
inline netio::Task<Result<std::shared_ptr<quic::Connection>>> DialTestServer(
    uint16_t port, jls::User user, std::vector<std::string> alpn, uint32_t version,
    std::shared_ptr<tls::ClientSessionCache> sessions = nullptr) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::ip::udp::socket s(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto tls = std::make_shared<ca::TLSConfig>();
  tls->ServerName = "example.test";
  tls->NextProtos = std::move(alpn);
  quic::Config q;
  q.version = version;
  q.max_datagram_frame_size = 1400;
  q.handshake_timeout = std::chrono::seconds(5);
  q.edit_client_handshake = ClientJLS(std::move(user));
  q.session_cache = std::move(sessions);
  q.early_data = q.session_cache != nullptr;
  co_return co_await quic::Dial(netio::NewUdpConn(std::move(s)),
                                netio::Addr::FromIP("udp", boost::asio::ip::make_address("127.0.0.1"), port), tls, q);
}

// Dials offer the versions in turn (DialEachVersion).
inline ClientOption TestClientOption(uint16_t port, jls::User user, std::atomic<int>* dials = nullptr,
                                     std::vector<std::string> alpn = {"h3"},
                                     std::vector<uint32_t> versions = {quic::wire::kVersion1}) {
  ClientOption o;
  o.Dial = [port, user, dials, alpn, versions](Context) -> netio::Task<Result<std::shared_ptr<quic::Connection>>> {
    if (dials) ++*dials;
    co_return co_await DialEachVersion(
        versions, [port, user, alpn](uint32_t version) { return DialTestServer(port, user, alpn, version); });
  };
  return o;
}

}  // namespace zelk::shadowquic::testing
