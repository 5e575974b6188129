// Port hopping: the client's datagrams to the server go to one port of the server's list,
// another one drawn at random after each interval (drawn between the minimum and maximum),
// so the path's port changes under a running QUIC connection. Datagrams from any listed port
// of the server are read as coming from the server's own address, so QUIC sees one path.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "kernel/common/netio/conn.h"

namespace zelk::hysteria2 {

struct HopOptions {
  std::vector<uint16_t> ports;  // not empty
  std::chrono::seconds min_interval{30};
  std::chrono::seconds max_interval{30};
};

// Wraps inner, which the result owns; `server` is the address QUIC sends to.
netio::PacketConnPtr NewHopPacketConn(netio::PacketConnPtr inner, netio::Addr server, HopOptions options);

}  // namespace zelk::hysteria2
