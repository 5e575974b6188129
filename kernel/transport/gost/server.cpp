/*
 * Runs a small relay endpoint on loopback: each accepted connection may be unwrapped from TLS and
 * an smux stream, then carries one request with a command, optional credentials and a target.
 * ServeRelayConn takes it through fixed steps: unwrap, read the request, check it, dial, answer,
 * relay. A TCP target is dialled before the answer, so the status can report a failure, while a
 * UDP request is answered first and opens its socket afterwards. RelayServer owns the I/O thread,
 * and the shared stats tell its destructor when the served connections are gone.
 */
#include "kernel/transport/gost/server.h"

#include <array>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/relay.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/component/tls/engine/server.h"
#include "kernel/transport/gost/protocol.h"
#include "kernel/transport/mux/session.h"

namespace zelk::gost {
namespace {

uint16_t BE16(const std::byte* p) {
  return uint16_t(std::to_integer<uint8_t>(p[0]) << 8 | std::to_integer<uint8_t>(p[1]));
}

std::string Text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The layout is a type byte, the address and a two-byte port. The exact size is checked along with
// the type, so the reads below stay in bounds: 1 + 4 + 2 = 7 for IPv4, 1 + 16 + 2 = 19 for IPv6. A
// domain adds a length byte, so an 11-byte name needs 4 + 11 = 15. at ends up on the port's first
// byte.
Result<std::string> DecodeAddr(std::span<const std::byte> d) {
  if (d.empty()) return Fail(Error("relay server: empty address"));
  auto type = std::to_integer<uint8_t>(d[0]);
  std::string host;
  size_t at = 1;
  if (type == kAddrIPv4 && d.size() == 7) {
    std::array<unsigned char, 4> a;
    for (size_t i = 0; i < 4; ++i) a[i] = std::to_integer<unsigned char>(d[1 + i]);
    host = boost::asio::ip::address_v4(a).to_string();
    at = 5;
  } else if (type == kAddrIPv6 && d.size() == 19) {
    std::array<unsigned char, 16> a;
    for (size_t i = 0; i < 16; ++i) a[i] = std::to_integer<unsigned char>(d[1 + i]);
    host = boost::asio::ip::address_v6(a).to_string();
    at = 17;
  } else if (type == kAddrDomain && d.size() >= 2 && d.size() == 4 + std::to_integer<size_t>(d[1])) {
    host = Text(d.subspan(2, std::to_integer<size_t>(d[1])));
    at = 2 + host.size();
  } else {
    return Fail(Error("relay server: bad address"));
  }
  return netio::JoinHostPort(host, BE16(&d[at]));
}

// The two loops end each other: a UDP failure closes conn, which breaks the client loop's read,
// and the end of the client loop closes pc, which breaks the reply loop.
netio::Task<void> RelayDatagrams(netio::ConnPtr conn, netio::Addr target) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::ip::udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(target.ip->is_v4() ? boost::asio::ip::udp::v4() : boost::asio::ip::udp::v6(), ec);
  if (ec) co_return;
  auto pc = netio::NewUdpConn(std::move(sock));
  // Replies from the target go back framed while the client's datagrams go out.
  boost::asio::co_spawn(
      ex,
      [conn, pc]() -> netio::Task<void> {
        // The first two bytes are kept for the length, so prefix and datagram go out in one write;
        // a 300-byte datagram gets 01 2C.
        std::vector<std::byte> b(2 + 0xFFFF);
        for (;;) {
          auto r = co_await pc->ReadFrom(std::span(b).subspan(2));
          if (!r) break;
          b[0] = std::byte(uint8_t(r->n >> 8));
          b[1] = std::byte(uint8_t(r->n));
          if (!co_await conn->Write(std::span(b).first(2 + r->n))) break;
        }
        (void)conn->Close();
      },
      boost::asio::detached);
  std::vector<std::byte> b(0xFFFF);
  for (;;) {
    std::array<std::byte, 2> len;
    if (!co_await netio::ReadFull(*conn, len)) break;
    // A 16-bit length is at most 0xFFFF, the size of b, so first() stays in range.
    auto p = std::span(b).first(BE16(len.data()));
    if (!co_await netio::ReadFull(*conn, p)) break;
    if (!co_await pc->WriteTo(p, target)) break;
  }
  (void)pc->Close();
}

}  // namespace

netio::Task<Result<RelayRequest>> ReadRelayRequest(netio::ConnPtr c) {
  std::array<std::byte, 4> head;
  if (auto r = co_await netio::ReadFull(*c, head); !r) co_return Fail(std::move(r.error()));
  if (std::to_integer<uint8_t>(head[0]) != kRelayVersion) co_return Fail(Error("relay server: bad version"));
  RelayRequest req;
  req.command = std::to_integer<uint8_t>(head[1]);
  std::vector<std::byte> features(BE16(&head[2]));
  if (auto r = co_await netio::ReadFull(*c, features); !r) co_return Fail(std::move(r.error()));
  std::span<const std::byte> rest(features);
  // Each feature is a type byte, a 16-bit length and that many bytes. rest moves past the feature
  // before its type is looked at, so unknown types are skipped; a repeated type overwrites the
  // earlier value.
  while (!rest.empty()) {
    if (rest.size() < 3) co_return Fail(Error("relay server: short feature"));
    auto type = std::to_integer<uint8_t>(rest[0]);
    size_t n = BE16(&rest[1]);
    if (rest.size() < 3 + n) co_return Fail(Error("relay server: short feature"));
    auto data = rest.subspan(3, n);
    rest = rest.subspan(3 + n);
    if (type == kFeatureUserAuth) {
      // Guarantees that the password length byte at 1 + ul exists before it is read. User ab with
      // password c is 02 61 62 01 63: ul is 2, pl is 1 and the size must be 2 + 2 + 1 = 5.
      if (data.empty() || data.size() < 2 + std::to_integer<size_t>(data[0]))
        co_return Fail(Error("relay server: bad auth"));
      size_t ul = std::to_integer<size_t>(data[0]);
      size_t pl = std::to_integer<size_t>(data[1 + ul]);
      if (data.size() != 2 + ul + pl) co_return Fail(Error("relay server: bad auth"));
      req.hasAuth = true;
      req.username = Text(data.subspan(1, ul));
      req.password = Text(data.subspan(2 + ul, pl));
    } else if (type == kFeatureAddr) {
      auto a = DecodeAddr(data);
      if (!a) co_return Fail(std::move(a.error()));
      req.target = std::move(*a);
    } else if (type == kFeatureNetwork && n == 2) {
      req.network = BE16(data.data());
    }
  }
  co_return req;
}

netio::Task<Result<void>> WriteRelayResponse(netio::ConnPtr c, uint8_t status) {
  std::array<std::byte, 4> resp{std::byte{kRelayVersion}, std::byte{status}, std::byte{0}, std::byte{0}};
  auto r = co_await c->Write(resp);
  if (!r) co_return Fail(std::move(r.error()));
  co_return Result<void>{};
}

netio::Task<void> ServeRelayConn(netio::ConnPtr raw, RelayServerOption option,
                                 std::shared_ptr<RelayServerStats> stats) {
  stats->active++;
  // A destructor does the count so that each early co_return below also lowers active, which
  // ~RelayServer polls.
  struct Leave {
    RelayServerStats* s;
    ~Leave() { s->active--; }
  } leave{stats.get()};
  netio::ConnPtr conn = raw;
  if (option.TLS) {
    auto t = co_await tls::Server(raw, option.TLS);
    if (!t) co_return (void) raw->Close();
    conn = *t;
  }
  mux::SessionPtr session;
  if (option.Mux) {
    session =
        mux::StartSession(conn, mux::Framing::kSmux, mux::Role::kServer, co_await boost::asio::this_coro::executor);
    auto s = co_await session->Accept();
    if (!s) co_return session->Close();
    conn = *s;
  }
  auto req = co_await ReadRelayRequest(conn);
  if (!req) {
    (void)conn->Close();
    if (session) session->Close();
    co_return;
  }
  stats->connections++;
  stats->lastTarget = req->target;
  // With either option set, both fields must match; a request without credentials has empty
  // strings and is refused.
  bool authOK = option.Username.empty() && option.Password.empty()
                    ? true
                    : req->username == option.Username && req->password == option.Password;
  std::string target = req->target.empty() ? option.ForwardTarget : req->target;
  uint8_t status = kStatusOK;
  auto to = netio::ParseAddrPort((req->command & kFlagUDP) ? "udp" : "tcp", target);
  if (!authOK) {
    status = kStatusUnauthorized;
  } else if (!to) {
    status = kStatusHostUnreachable;
  }
  netio::ConnPtr up;
  if (status == kStatusOK && !(req->command & kFlagUDP)) {
    auto d = co_await netio::DialTCP(*to);
    if (d)
      up = *d;
    else
      status = kStatusHostUnreachable;
  }
  if (status != kStatusOK) {
    (void)co_await WriteRelayResponse(conn, status);
  } else if (co_await WriteRelayResponse(conn, kStatusOK)) {
    if (up) {
      co_await net::Relay(conn, up);
    } else {
      stats->udpAssociations++;
      co_await RelayDatagrams(conn, *to);
    }
  }
  (void)conn->Close();
  if (up) (void)up->Close();
  if (session) {
    // The stream's last frames are still queued: the session ends when the client ends it.
    (void)co_await session->Accept();
    session->Close();
  }
}

// Members are destroyed in reverse order, so the listener goes before the io_context it was made
// on.
struct RelayServer::Impl {
  boost::asio::io_context io;
  std::shared_ptr<netio::TcpListener> listener;
  std::thread thread;
};

RelayServer::RelayServer(RelayServerOption option)
    : impl_(std::make_unique<Impl>()), stats_(std::make_shared<RelayServerStats>()) {
  auto ln = netio::ListenTCP(impl_->io.get_executor(), *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
  if (!ln) return;
  impl_->listener = *ln;
  // The accept loop is queued before the thread starts, because run() returns at once when there
  // is no work.
  boost::asio::co_spawn(
      impl_->io,
      [ln = *ln, option, stats = stats_]() -> netio::Task<void> {
        for (;;) {
          auto a = co_await ln->Accept();
          if (!a) co_return;
          boost::asio::co_spawn(a->executor, ServeRelayConn(a->conn, option, stats), boost::asio::detached);
        }
      },
      boost::asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// Closing the listener ends the accept loop, then the wait lets served connections finish while
// the thread still runs io. Only then is io stopped and the thread joined, since destroying a
// joinable std::thread terminates the program.
RelayServer::~RelayServer() {
  if (impl_->listener) (void)impl_->listener->Close();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (stats_->active.load() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t RelayServer::Port() const { return impl_->listener ? impl_->listener->LocalAddr().port : 0; }

}  // namespace zelk::gost
