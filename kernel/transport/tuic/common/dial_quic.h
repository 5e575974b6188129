// The QUIC dial that QUIC-based outbounds share: the kernel's dialer resolves the server and
// races its addresses (interface, routing mark, family preference as for TCP), and each
// attempt opens its UDP socket through the outbound's packet dialer, which may lead through
// another proxy, then handshakes over it. The congestion controller of a connection is then
// chosen by name with congestion::SetCongestionController (quic/congestion/selection.h).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "kernel/api/adapters.h"
#include "kernel/common/context/context.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/netio/conn.h"
#include "kernel/component/ca/tls_config.h"
#include "kernel/component/dialer/options.h"
#include "kernel/transport/quic/congestion/selection.h"
#include "kernel/transport/quic/connection.h"

namespace zelk::tuic::common {

struct DialQuicOption {
  // Dial for 0-RTT, returning the connection as soon as it may carry data. Without a session
  // to resume, which the TLS engine does not keep yet, this is the ordinary handshake.
  bool Early = false;
  // Length of the connection IDs the client chooses; 0 keeps the QUIC layer's default.
  size_t ConnectionIDLength = 0;
};

// Supplies the UDP socket of each attempt: only ListenPacket is used (the kernel's Dialer,
// or a dialer that leads through a named proxy).
using PacketDialer = api::Dialer;

struct DialedQuic {
  netio::PacketConnPtr pc;                 // the socket, owned by the connection
  std::shared_ptr<quic::Connection> conn;  // closing it closes pc too
};

// Dials `address` ("host:port"). Resolution and racing follow `options` (the kernel dialer's
// own, applied in order); every attempt has its own socket and connection, a late winner of
// a race is closed with application error 0 together with its socket. Errors of the dialer,
// of ListenPacket and of the handshake come back unchanged; a failed attempt's socket is
// closed at once. The handshake ends with the context (its error then) or at the QUIC
// configuration's handshake timeout. Runs on the caller's strand, which the connection then belongs to.
netio::Task<Result<DialedQuic>> DialQuic(Context ctx, std::string address, std::vector<dialer::Option> options,
                                         std::shared_ptr<PacketDialer> packet_dialer,
                                         std::shared_ptr<const ca::TLSConfig> tls, quic::Config config,
                                         DialQuicOption option = {});

}  // namespace zelk::tuic::common
