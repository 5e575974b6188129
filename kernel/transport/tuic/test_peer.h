// Our TUIC server on a thread of its own for the client tests: TCP relays are echoed back,
// UDP packets answered with their own payload from the address they were sent to (or, for
// "ask.test", with "answer:" and the question). What it saw is counted.
#pragma once

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include "kernel/common/netio/socket_conn.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/quic/testing/test_support.h"
#include "kernel/transport/tuic/server.h"
#include "kernel/transport/tuic/types/types.h"
#include "kernel/transport/tuic/v4/command.h"

namespace zelk::tuic::testing {

// The same sixteen bytes that kUserText spells in hex (0x6e, 0x0f, 0x1a, 0x52 is its first group,
// "6e0f1a52"), so the two must change together.
inline constexpr std::array<std::byte, 16> kUser = {std::byte(0x6e), std::byte(0x0f), std::byte(0x1a), std::byte(0x52),
                                                    std::byte(0x0c), std::byte(0x3d), std::byte(0x4b), std::byte(0x2e),
                                                    std::byte(0x8f), std::byte(0x10), std::byte(0x9a), std::byte(0x11),
                                                    std::byte(0x22), std::byte(0x33), std::byte(0x44), std::byte(0x55)};
inline constexpr const char* kUserText = "6e0f1a52-0c3d-4b2e-8f10-9a1122334455";
inline constexpr const char* kPassword = "tuic-test-password";
inline constexpr const char* kToken = "tuic-test-token";

// The handlers write here on the server's thread, so a test holds `mu` while it reads. `users`
// gets an entry for TCP and UDP alike, in call order; with both in use its indexes do not match
// those of `tcp_targets` or `udp_targets`.
struct Seen {
  std::mutex mu;
  std::vector<std::string> tcp_targets, udp_targets, users, udp_sources;
  std::vector<size_t> udp_sizes;
};

// The "host:port" text as an address: an IP's, else a name's.
inline netio::Addr AddrOf(const std::string& hostport) {
  // Text that does not split into host and port gives a default address.
  auto hp = netio::SplitHostPort(hostport);
  if (!hp) return {};
  const auto port = static_cast<uint16_t>(std::stoi(hp->second));
  if (auto ip = netio::ParseIP(hp->first)) return netio::Addr::FromIP("udp", *ip, port);
  return netio::Addr::FromFqdn("udp", hp->first, port);
}

inline netio::Task<void> Echo(netio::ConnPtr conn) {
  std::vector<std::byte> buf(32 * 1024);
  for (;;) {
    auto n = co_await conn->Read(buf);
    // A failed read ends the loop, after which only our sending side is closed.
    if (!n) break;
    if (!co_await conn->Write(std::span(buf.data(), *n))) break;
  }
  (void)conn->CloseWrite();
}

inline netio::Task<void> Answer(api::UDPPacketPtr p, netio::Addr from) {
  std::vector<std::byte> reply(p->Data().begin(), p->Data().end());
  // For this name the payload "hi" comes back as "answer:hi", nine bytes; `reply` is a copy of its
  // own, so it can grow.
  if (from.fqdn == "ask.test") {
    std::string a = "answer:";
    std::vector<std::byte> prefix(reinterpret_cast<const std::byte*>(a.data()),
                                  reinterpret_cast<const std::byte*>(a.data()) + a.size());
    reply.insert(reply.begin(), prefix.begin(), prefix.end());
  }
  (void)co_await p->WriteBack(reply, from);
  p->Drop();
}

class TuicServerThread {
 public:
  // Returns once the server is up or has failed to start. `adjust` runs after the defaults are set
  // and before the server is made, so it can replace every one of them, the handlers too.
  explicit TuicServerThread(std::function<void(ServerOption&)> adjust = nullptr, const char* address = "127.0.0.1") {
    ServerOption o;
    auto tls = std::make_shared<tls::ServerConfig>();
    tls->certificate = pki.Certificate(pki.Leaf("P-256"));
    tls->alpn = {"h3"};
    o.TlsConfig = tls;
    o.QuicConfig.max_datagram_frame_size = 1400;
    o.Users[kUser] = kPassword;
    // The client's token stands second, so a match has to look past the first entry.
    o.Tokens = {v4::GenTKN("another-token"), v4::GenTKN(kToken)};
    // Across a lossy path on a busy machine the client's first stream may take several
    // retransmissions; the case of the time-out itself sets its own.
    o.AuthenticationTimeout = std::chrono::seconds(10);
    auto ex = io.get_executor();
    o.HandleTcpFn = [this, ex](netio::ConnPtr conn, socks5::Addr target, types::Additions adds) -> Result<void> {
      // Noted before the refusal below, so refused targets are recorded as well.
      Note(socks5::String(target), adds, &Seen::tcp_targets);
      if (socks5::String(target).starts_with("refused.test:")) return Fail(Error("refused by the test"));
      boost::asio::co_spawn(boost::asio::make_strand(ex), Echo(std::move(conn)), boost::asio::detached);
      return {};
    };
    o.HandleUdpFn = [this, ex](socks5::Addr target, api::UDPPacketPtr p, types::Additions adds) -> Result<void> {
      Note(socks5::String(target), adds, &Seen::udp_targets);
      {
        // Note has released the lock by now, so a reader may briefly see a target without its size
        // and source. Both are read before `p` is moved into Answer.
        std::lock_guard lock(seen.mu);
        seen.udp_sizes.push_back(p->Data().size());
        seen.udp_sources.push_back(p->LocalAddr().String());
      }
      auto from = AddrOf(socks5::String(target));
      boost::asio::co_spawn(boost::asio::make_strand(ex), Answer(std::move(p), from), boost::asio::detached);
      return {};
    };
    if (adjust) adjust(o);
    // The socket and the task that makes the server share this strand, which is where the listener
    // and its connections then live.
    auto strand = boost::asio::make_strand(io);
    boost::asio::ip::udp::socket sock(strand, {boost::asio::ip::make_address(address), 0});
    // Port 0 above lets the system choose; the real number is read before the socket is moved
    // away.
    port = sock.local_endpoint().port();
    // Lives on the constructor's stack while the task holds a pointer to it; that holds because
    // the constructor waits below until the value is set, and the task does not touch it
    // afterwards.
    std::promise<void> up;
    auto ready = up.get_future();
    boost::asio::co_spawn(
        strand,
        [](TuicServerThread* self, ServerOption o, netio::PacketConnPtr pc,
           std::promise<void>* up) -> netio::Task<void> {
          auto s = co_await Server::New(std::move(o), std::move(pc));
          if (!s) {
            ADD_FAILURE() << s.error().Message();
            // Set on failure too, or the constructor would wait forever; `server` then stays null,
            // which the destructor checks for.
            up->set_value();
            co_return;
          }
          self->server = *s;
          up->set_value();
          (void)co_await self->server->Serve();
        }(this, std::move(o), netio::NewUdpConn(std::move(sock)), &up),
        boost::asio::detached);
    // Started after the spawn: with no work queued, run() would return at once.
    thread = std::thread([this] { io.run(); });
    ready.wait();
  }
  ~TuicServerThread() {
    // The server is closed and released on the thread that runs it. The stop makes run() return
    // even with relays still pending, and the join keeps the members alive until then.
    boost::asio::post(io, [this] {
      if (server) (void)server->Close();
      server.reset();
      io.stop();
    });
    thread.join();
  }

  tls::testing::TestPki pki;
  boost::asio::io_context io;
  std::thread thread;
  std::shared_ptr<Server> server;
  uint16_t port = 0;
  Seen seen;

 private:
  void Note(std::string target, const types::Additions& adds, std::vector<std::string> Seen::*list) {
    api::Metadata m;
    // The additions are functions that fill in metadata, so they are run on an empty one to learn
    // the user.
    for (const auto& a : adds) a(m);
    std::lock_guard lock(seen.mu);
    (seen.*list).push_back(std::move(target));
    seen.users.push_back(m.InUser);
  }
};

}  // namespace zelk::tuic::testing
