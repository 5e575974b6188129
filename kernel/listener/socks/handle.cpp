#include "kernel/listener/socks/handle.h"

#include <array>
#include <optional>

#include "kernel/common/net/buffered.h"
#include "kernel/listener/common/handshake.h"
#include "kernel/listener/inbound/metadata.h"
#include "kernel/transport/socks4/socks4.h"
#include "kernel/transport/socks5/handshake.h"

namespace zelk::listener::socks {

namespace {

auth::AuthenticatorPtr CurrentAuthenticator(const auth::AuthStorePtr& store) {
  return store ? store->Authenticator() : nullptr;
}

// After UDP ASSOCIATE the connection only marks the association: whatever the client sends
// is read and dropped until it closes.
netio::Task<void> HoldAssociation(netio::ConnPtr conn) {
  std::array<std::byte, 512> sink;
  while (co_await conn->Read(sink)) {
  }
  (void)conn->Close();
}

// The handshake's user wins over any the listener's additions set, as a last addition would;
// set in place, it costs no addition (and no copy of the list) per connection.
void SetUser(api::Metadata& m, std::string user) { m.InUser = std::move(user); }

// What a finished handshake hands to the tunnel.
struct Handed {
  netio::ConnPtr conn;
  api::MetadataPtr metadata;
};

// The handshakes run in frames of their own that end before the tunnel takes the connection:
// a relay that lasts holds none of their state.
netio::Task<std::optional<Handed>> NegotiateSocks4(netio::ConnPtr conn, auth::AuthStorePtr store,
                                                   inbound::Additions additions) {
  auto hs = co_await socks4::ServerHandshake(conn, CurrentAuthenticator(store));
  if (hs.err) {
    (void)conn->Close();
    co_return std::nullopt;
  }
  if (!handshake::End(conn)) co_return std::nullopt;
  auto [c, metadata] = inbound::NewSocket(socks5::ParseAddr(hs.addr).value_or(socks5::Addr{}), std::move(conn),
                                          api::Type::Socks4, additions);
  SetUser(*metadata, std::move(hs.user));
  co_return Handed{std::move(c), std::move(metadata)};
}

// A UDP ASSOCIATE is held here until the client closes; nothing is handed on then.
netio::Task<std::optional<Handed>> NegotiateSocks5(netio::ConnPtr conn, auth::AuthStorePtr store,
                                                   inbound::Additions additions) {
  auto hs = co_await socks5::ServerHandshake(conn, CurrentAuthenticator(store));
  if (hs.err) {
    (void)conn->Close();
    co_return std::nullopt;
  }
  if (!handshake::End(conn)) co_return std::nullopt;
  if (hs.command == socks5::kCmdUDPAssociate) {
    co_await HoldAssociation(std::move(conn));
    co_return std::nullopt;
  }
  auto [c, metadata] = inbound::NewSocket(hs.target, std::move(conn), api::Type::Socks5, additions);
  SetUser(*metadata, std::move(hs.user));
  co_return Handed{std::move(c), std::move(metadata)};
}

// The first byte read and, for SOCKS, the handshake: either what the tunnel is to take, or
// (neither 4 nor 5) the connection for `other` with what it needs; neither when the
// connection was closed.
struct FirstByteOutcome {
  std::optional<Handed> handed;
  netio::ConnPtr other;
  auth::AuthStorePtr store;
  inbound::Additions additions;
};

netio::Task<FirstByteOutcome> NegotiateByFirstByte(netio::ConnPtr conn, auth::AuthStorePtr store,
                                                   inbound::Additions additions, bool has_other) {
  auto buffered = net::NewBufferedConn(std::move(conn));
  auto head = co_await buffered->Peek(1);
  FirstByteOutcome out;
  if (head.bytes.empty()) {
    (void)buffered->Close();
    co_return out;
  }
  switch (static_cast<uint8_t>(head.bytes[0])) {
    case 4:
      out.handed = co_await NegotiateSocks4(buffered, std::move(store), std::move(additions));
      break;
    case 5:
      out.handed = co_await NegotiateSocks5(buffered, std::move(store), std::move(additions));
      break;
    default:
      if (has_other) {
        out.other = std::move(buffered);
        out.store = std::move(store);
        out.additions = std::move(additions);
      } else {
        (void)buffered->Close();
      }
  }
  co_return out;
}

}  // namespace

netio::Task<void> HandleSocks4(netio::ConnPtr conn, api::TunnelPtr tunnel, auth::AuthStorePtr store,
                               inbound::Additions additions) {
  auto handed = co_await NegotiateSocks4(std::move(conn), std::move(store), std::move(additions));
  if (handed) co_await tunnel->HandleTCPConn(std::move(handed->conn), std::move(handed->metadata));
}

netio::Task<void> HandleSocks5(netio::ConnPtr conn, api::TunnelPtr tunnel, auth::AuthStorePtr store,
                               inbound::Additions additions) {
  auto handed = co_await NegotiateSocks5(std::move(conn), std::move(store), std::move(additions));
  if (handed) co_await tunnel->HandleTCPConn(std::move(handed->conn), std::move(handed->metadata));
}

netio::Task<void> ServeByFirstByte(netio::ConnPtr conn, api::TunnelPtr tunnel, auth::AuthStorePtr store,
                                   inbound::Additions additions,
                                   netio::Task<void> (*other)(netio::ConnPtr, api::TunnelPtr, auth::AuthStorePtr,
                                                              inbound::Additions)) {
  auto next = co_await NegotiateByFirstByte(std::move(conn), std::move(store), std::move(additions), other != nullptr);
  if (next.handed) {
    co_await tunnel->HandleTCPConn(std::move(next.handed->conn), std::move(next.handed->metadata));
  } else if (next.other) {
    co_await other(std::move(next.other), std::move(tunnel), std::move(next.store), std::move(next.additions));
  }
}

netio::Task<void> handleSocks(netio::ConnPtr conn, api::TunnelPtr tunnel, auth::AuthStorePtr store,
                              inbound::Additions additions) {
  return ServeByFirstByte(std::move(conn), std::move(tunnel), std::move(store), std::move(additions), nullptr);
}

}  // namespace zelk::listener::socks
