// The version 3 server's two copiers while it relays the handshake: the handshake server's
// encrypted records go to the client marked (tagged with the handshake chain, payload
// masked), and the client's records go to the handshake server until one carries the tag of
// the client chain, which ends the handshake.
#pragma once

#include <functional>
#include <memory>

#include "kernel/transport/shadowtls/hmac.h"
#include "kernel/transport/shadowtls/record.h"

namespace zelk::shadowtls {

// src the handshake server, dst the client. Ends only with an error: the server stops it by
// closing the handshake connection.
netio::Task<Result<void>> copyByFrameWithModification(netio::ConnPtr src, netio::ConnPtr dst, std::string password,
                                                      Bytes serverRandom, std::shared_ptr<Hmac> handshakeChain);

// src the client, dst the handshake server. Returns the payload of the first record whose tag
// matches; that record is not forwarded, and the chain then stands after it (payload and
// tag) as the client's own does. reset reseeds the client chain.
netio::Task<Result<Bytes>> copyByFrameUntilHMACMatches(netio::ConnPtr src, netio::ConnPtr dst,
                                                       std::shared_ptr<Hmac> clientChain, std::function<void()> reset);

}  // namespace zelk::shadowtls
