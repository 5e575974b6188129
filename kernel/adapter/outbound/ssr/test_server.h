// Test support: a ShadowsocksR server on loopback (Debian ships no ShadowsocksR peer), built
// from the server sides of the plugins: the obfs "plain" or "tls1.2_ticket_auth", the stream
// cipher (or none) and any protocol plugin. TCP and UDP listen on the same port. Streams to
// "echo.test" reach an in-process echo, others are dialled (IP literals); datagrams go to
// their target from one relay socket, or are echoed back when the target port is 7.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/relay.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/shadowsocks/core/cipher.h"
#include "kernel/transport/shadowsocks/shadowstream/stream.h"
#include "kernel/transport/socks5/addr.h"
#include "kernel/transport/socks5/read.h"
#include "kernel/transport/ssr/obfs/obfs.h"
#include "kernel/transport/ssr/obfs/tls12_ticket_server.h"
#include "kernel/transport/ssr/protocol/protocol.h"

namespace zelk::outbound::ssrtest {

// Set the five settings before Start, which derives the rest from them. The loops and streams keep
// a plain pointer to this object, so it has to outlive them.
struct SSRTestServer {
  std::string cipher = "aes-256-cfb";
  std::string password;
  std::string obfs = "plain";
  std::string protocol = "origin";
  std::string protocol_param;

  std::shared_ptr<netio::TcpListener> listener;
  packet::EnhancePacketConnPtr udp;  // the server's layered UDP socket
  netio::PacketConnPtr relay;        // towards datagram targets
  // Set for each datagram with a usable target and read when an answer comes back, so answers go
  // to whichever client sent last.
  netio::Addr last_udp_client;
  std::atomic<int> accepted{0};
  std::atomic<int> failed{0};
  std::atomic<int> datagrams{0};

  zelk::shadowsocks::core::CipherPtr picked_cipher;
  std::vector<std::byte> key;
  int obfs_overhead = 0;

  netio::Addr Start(const boost::asio::any_io_executor& ex) {
    std::string name = cipher == "none" ? "dummy" : cipher;
    picked_cipher = *zelk::shadowsocks::core::PickCipher(name, {}, password);
    // The key must come out as in NewShadowSocksR: the stream cipher's own, or 16 bytes derived
    // from the password when there is no cipher.
    auto stream = std::dynamic_pointer_cast<const zelk::shadowsocks::core::StreamCipher>(picked_cipher);
    key = stream ? std::vector<std::byte>(stream->Key().begin(), stream->Key().end())
                 : zelk::shadowsocks::core::Kdf(password, 16);
    // Just the overhead is kept, for the protocol plugin, which is given the same figure on the
    // client side.
    obfs_overhead = ssr::obfs::PickObfs(obfs, {.host = "127.0.0.1", .port = 0, .key = key})->overhead;

    auto lo = boost::asio::ip::make_address("127.0.0.1");
    listener = *netio::ListenTCP(ex, netio::Addr::FromIP("tcp", lo, 0));
    auto addr = listener->LocalAddr();
    // Reuses the port number the TCP listener was given, because the adapter has a single port for
    // streams and datagrams.
    boost::asio::ip::udp::socket u(ex, boost::asio::ip::udp::endpoint(lo, addr.port));
    boost::asio::ip::udp::socket r(ex, boost::asio::ip::udp::endpoint(lo, 0));
    // Needs key and obfs_overhead, which ServerProtocol reads, so it can't move above them.
    udp = ServerProtocol()->PacketConn(picked_cipher->PacketConn(netio::NewUdpConn(std::move(u))));
    relay = netio::NewUdpConn(std::move(r));
    // Each loop gets its own shared pointer to the socket it waits on, so the socket outlives the
    // reset in Stop; closing it makes the wait fail, which ends the loop.
    boost::asio::co_spawn(ex, AcceptLoop(this, listener), boost::asio::detached);
    boost::asio::co_spawn(ex, DatagramLoop(this, udp), boost::asio::detached);
    boost::asio::co_spawn(ex, RelayBackLoop(this, relay), boost::asio::detached);
    return addr;
  }
  // The sockets go inside the run of their io_context.
  void Stop() {
    (void)listener->Close();
    (void)udp->Close();
    (void)relay->Close();
    listener.reset();
    udp.reset();
    relay.reset();
  }

  // Picks a new plugin on each call: once for the UDP socket and once for each stream.
  ssr::protocol::ProtocolPtr ServerProtocol() const {
    ssr::protocol::Base b{.key = key, .overhead = obfs_overhead, .param = protocol_param};
    return *ssr::protocol::PickServerProtocol(protocol, b);
  }

  // An IP literal target; none for anything else.
  static std::optional<netio::Addr> TargetAddr(std::string network, std::string_view hostport) {
    auto split = netio::SplitHostPort(hostport);
    if (!split) return std::nullopt;
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(split->first, ec);
    int port = std::atoi(split->second.c_str());
    // atoi gives 0 for text that isn't a number, which is refused here, and 65536 is refused
    // before the cast would turn it into 0.
    if (ec || port <= 0 || port > 65535) return std::nullopt;
    return netio::Addr::FromIP(std::move(network), ip, uint16_t(port));
  }

  static netio::Task<Result<netio::ConnPtr>> DialTarget(std::string hostport) {
    if (hostport.rfind("echo.test:", 0) == 0) {
      // One end of a connected pair goes to the echo and the other is returned as if it had been
      // dialled.
      auto [a, b] = co_await zelk::testing::TcpPair();
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, zelk::testing::Echo(b), boost::asio::detached);
      co_return a;
    }
    auto to = TargetAddr("tcp", hostport);
    if (!to) co_return Fail(Error("bad target"));
    co_return co_await netio::DialTCP(*to);
  }

  // Stacks the layers in the client's order, reads the destination and relays until the stream
  // ends. An error is returned just for the steps before the relay.
  static netio::Task<Result<void>> ServeOne(SSRTestServer* s, netio::ConnPtr raw) {
    netio::ConnPtr c = raw;
    if (s->obfs == "tls1.2_ticket_auth") c = std::make_shared<ssr::obfs::TLS12TicketServerConn>(raw, s->key);
    c = s->picked_cipher->StreamConn(c);
    std::vector<std::byte> iv;
    if (auto stream = std::dynamic_pointer_cast<shadowstream::Conn>(c)) {
      // Reads the IV the client sent, the same one its protocol plugin was given, and so has to
      // come before the protocol layer is made.
      auto r = co_await stream->ObtainReadIV();
      if (!r) co_return Fail(r.error());
      iv = *r;
    }
    auto conn = s->ServerProtocol()->StreamConn(c, iv);
    auto target = co_await socks5::ReadAddr0(*conn);
    if (!target) co_return Fail(target.error());
    auto out = co_await DialTarget(socks5::String(*target));
    if (!out) co_return Fail(out.error());
    co_await net::Relay(conn, *out);
    co_return Result<void>{};
  }

  static netio::Task<void> ServeLogged(SSRTestServer* s, netio::ConnPtr raw) {
    // Counts the failure; the raw conn is closed after success and failure alike, and that is how
    // a client with a wrong password learns of it.
    if (auto r = co_await ServeOne(s, raw); !r) ++s->failed;
    (void)raw->Close();
  }

  static netio::Task<void> AcceptLoop(SSRTestServer* s, std::shared_ptr<netio::TcpListener> l) {
    for (;;) {
      auto a = co_await l->Accept();
      if (!a) co_return;
      ++s->accepted;
      // Runs apart from the loop, so a slow or failing stream doesn't hold up the next accept.
      boost::asio::co_spawn(a->executor, ServeLogged(s, a->conn), boost::asio::detached);
    }
  }

  // Each datagram: a SOCKS-form IP target and the payload.
  static netio::Task<void> DatagramLoop(SSRTestServer* s, packet::EnhancePacketConnPtr udp) {
    // Large enough for the biggest UDP datagram, so nothing is cut off.
    std::vector<std::byte> b(65536);
    for (;;) {
      auto r = co_await udp->ReadFrom(b);
      if (!r) co_return;
      ++s->datagrams;
      auto d = std::span(b).first(r->n);
      auto n = socks5::SplitAddrLen(d);
      // A datagram without a usable address is dropped but has been counted already, and the loop
      // goes on.
      if (!n) continue;
      auto to = TargetAddr("udp", socks5::String(d.first(*n)));
      if (!to) continue;
      s->last_udp_client = r->from;
      // Sends the datagram back whole, address included, so the client sees its target as the
      // source.
      if (to->port == 7) {
        (void)co_await udp->WriteTo(d, r->from);
        continue;
      }
      (void)co_await s->relay->WriteTo(d.subspan(*n), *to);
    }
  }

  // Answers from targets go back to the last client, framed with their source.
  static netio::Task<void> RelayBackLoop(SSRTestServer* s, netio::PacketConnPtr relay) {
    std::vector<std::byte> b(65536);
    for (;;) {
      auto r = co_await relay->ReadFrom(b);
      if (!r) co_return;
      // Puts the answering target's address before the payload, the form in which SSRPacketConn
      // expects its datagrams.
      auto src = socks5::AddrFromStdAddrPort(r->from.ip, r->from.port);
      std::vector<std::byte> out(src.begin(), src.end());
      out.insert(out.end(), b.begin(), b.begin() + long(r->n));
      (void)co_await s->udp->WriteTo(out, s->last_udp_client);
    }
  }
};

}  // namespace zelk::outbound::ssrtest
