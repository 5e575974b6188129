// The client's ends of a stream: the stream conn that reads the server's status before its
// first bytes, and the packet flow carried over a stream (each datagram as length u16 BE and
// its bytes, all of them from and to the one destination named in the flow's request).
#pragma once

#include "kernel/common/netio/conn.h"

namespace zelk::mux {

// Reads the status that opens `stream` on its first read; a refusal is that read's error.
netio::ConnPtr NewStatusConn(netio::ConnPtr stream);
// Datagrams over a stream, both halves. ReadFrom reports `destination` as the source.
netio::PacketConnPtr NewStreamPacketConn(netio::ConnPtr stream, netio::Addr destination);

inline constexpr size_t kMaxDatagram = 0xffff;

}  // namespace zelk::mux
