// The server end of VMess multiplexing (the multiplexing command): sessions in frames of a
// 2-byte metadata length, the metadata (session id, status New / Keep / End / KeepAlive, an
// option whose bit 0 says data follows, and on New the network, port and address), then a
// 2-byte data length and the data. Every New session becomes a stream (TCP) or a datagram
// flow (UDP, one datagram per frame) handed to a handler of its own; what the handler writes
// back goes out as Keep frames, and its end as an End frame. A UDP session's Keep frames may
// name their own destination (XUDP): the flow then reports each datagram's, and replies name
// their source.
#pragma once

#include <functional>

#include "kernel/common/net/packet/packet.h"
#include "kernel/common/netio/conn.h"

namespace zelk::vmess::codec {

// The destination name under which a multiplexing request reaches a protocol inbound's handler.
inline constexpr std::string_view kMuxCoolHost = "v1.mux.cool";

struct MuxHandlers {
  std::function<netio::Task<void>(netio::ConnPtr stream, netio::Addr destination)> stream;
  std::function<netio::Task<void>(packet::EnhancePacketConnPtr flow, netio::Addr destination)> packets;
};

// Serves the carrier until it ends or sends a malformed frame ("mux: ..." errors); the
// carrier is closed then. Handlers run on strands of their own.
netio::Task<Result<void>> ServeMux(netio::ConnPtr carrier, MuxHandlers handlers);

}  // namespace zelk::vmess::codec
