#include "kernel/listener/socks/handle.h"

#include <array>

#include "kernel/listener/inbound/metadata.h"
#include "kernel/common/net/buffered.h"
#include "kernel/listener/common/handshake.h"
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

}  // namespace

netio::Task<void> HandleSocks4(netio::ConnPtr conn, api::TunnelPtr tunnel,
                               auth::AuthStorePtr store, inbound::Additions additions) {
  auto hs = co_await socks4::ServerHandshake(conn, CurrentAuthenticator(store));
  if (hs.err) {
    (void)conn->Close();
    co_return;
  }
  handshake::End(conn);
  additions.push_back(inbound::WithInUser(hs.user));
  auto [c, metadata] = inbound::NewSocket(socks5::ParseAddr(hs.addr).value_or(socks5::Addr{}), std::move(conn),
                                          api::Type::Socks4, additions);
  co_await tunnel->HandleTCPConn(std::move(c), std::move(metadata));
}

netio::Task<void> HandleSocks5(netio::ConnPtr conn, api::TunnelPtr tunnel,
                               auth::AuthStorePtr store, inbound::Additions additions) {
  auto hs = co_await socks5::ServerHandshake(conn, CurrentAuthenticator(store));
  if (hs.err) {
    (void)conn->Close();
    co_return;
  }
  handshake::End(conn);
  if (hs.command == socks5::kCmdUDPAssociate) {
    co_await HoldAssociation(std::move(conn));
    co_return;
  }
  additions.push_back(inbound::WithInUser(hs.user));
  auto [c, metadata] = inbound::NewSocket(hs.target, std::move(conn), api::Type::Socks5, additions);
  co_await tunnel->HandleTCPConn(std::move(c), std::move(metadata));
}

netio::Task<void> ServeByFirstByte(netio::ConnPtr conn, api::TunnelPtr tunnel, auth::AuthStorePtr store,
                                   inbound::Additions additions,
                                   netio::Task<void> (*other)(netio::ConnPtr, api::TunnelPtr,
                                                              auth::AuthStorePtr, inbound::Additions)) {
  auto buffered = net::NewBufferedConn(std::move(conn));
  auto head = co_await buffered->Peek(1);
  if (head.bytes.empty()) {
    (void)buffered->Close();
    co_return;
  }
  switch (static_cast<uint8_t>(head.bytes[0])) {
    case 4:
      co_await HandleSocks4(buffered, std::move(tunnel), std::move(store), std::move(additions));
      break;
    case 5:
      co_await HandleSocks5(buffered, std::move(tunnel), std::move(store), std::move(additions));
      break;
    default:
      if (other) {
        co_await other(buffered, std::move(tunnel), std::move(store), std::move(additions));
      } else {
        (void)buffered->Close();
      }
  }
}

netio::Task<void> handleSocks(netio::ConnPtr conn, api::TunnelPtr tunnel,
                              auth::AuthStorePtr store, inbound::Additions additions) {
  return ServeByFirstByte(std::move(conn), std::move(tunnel), std::move(store), std::move(additions), nullptr);
}

}  // namespace zelk::listener::socks
