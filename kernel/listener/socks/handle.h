// The SOCKS4/4a and SOCKS5 service of one accepted connection, shared by the SOCKS and the
// mixed listener.
#pragma once

#include "kernel/api/tunnel.h"
#include "kernel/listener/auth/auth.h"
#include "kernel/listener/inbound/addition.h"

namespace zelk::listener::socks {

// Both read the handshake from the start of conn (a peeked first byte is read again), hand
// the connection to the tunnel and return when the tunnel is done with it. A failed
// handshake closes the connection after whatever reply it wrote.
netio::Task<void> HandleSocks4(netio::ConnPtr conn, api::TunnelPtr tunnel, auth::AuthStorePtr store,
                               inbound::Additions additions);
netio::Task<void> HandleSocks5(netio::ConnPtr conn, api::TunnelPtr tunnel, auth::AuthStorePtr store,
                               inbound::Additions additions);

// Serves a connection by its first byte: 4 SOCKS4/4a, 5 SOCKS5, any other `other` (nullptr:
// closed with nothing written). A connection that ends before its first byte is closed. The
// peeked byte is read again by the handler.
netio::Task<void> ServeByFirstByte(netio::ConnPtr conn, api::TunnelPtr tunnel, auth::AuthStorePtr store,
                                   inbound::Additions additions,
                                   netio::Task<void> (*other)(netio::ConnPtr, api::TunnelPtr, auth::AuthStorePtr,
                                                              inbound::Additions));

// The first byte decides: 4 or 5, else the connection is closed with nothing written.
netio::Task<void> handleSocks(netio::ConnPtr conn, api::TunnelPtr tunnel, auth::AuthStorePtr store,
                              inbound::Additions additions);

}  // namespace zelk::listener::socks
