// The client's side of a realm: before QUIC, it learns its own public addresses by STUN on a
// fresh socket, asks the rendezvous to connect to the realm with them, a new nonce and key,
// and punches towards the server's addresses from that socket. The address whose packet
// answers is where QUIC then dials, over the same socket.
#pragma once

#include <memory>

#include "kernel/api/adapters.h"
#include "kernel/transport/hysteria2/realm_api.h"

namespace zelk::hysteria2 {

struct ReachedServer {
  netio::PacketConnPtr socket;  // the punched socket
  netio::Addr server;
};

// "realm: no STUN server answered", the rendezvous' errors, "realm: no answer from the
// server at %s" (its addresses).
netio::Task<Result<ReachedServer>> ReachRealmServer(Context ctx, const RealmOptions& options,
                                                    std::shared_ptr<api::Dialer> packet_dialer);

}  // namespace zelk::hysteria2
