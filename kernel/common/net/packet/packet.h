// Packet connections with zero-copy reads. WaitReadFrom hands the consumer each datagram in a
// pooled buffer that the connection allocated; the buffer's destruction is the release: it
// goes back to the pool exactly once, when its last holder drops it (RAII), and a read that
// yields no data or fails hands out no buffer at all. The adapters give every packet
// connection this form; two decorators add reference keeping and serialised writes.
#pragma once

#include <memory>

#include "kernel/common/netio/conn.h"

namespace zelk::packet {

template <class T>
using Task = netio::Task<T>;

class EnhancePacketConn : public netio::PacketConn {
 public:
  struct Datagram {
    // The datagram's bytes (Bytes()); a null buffer for an empty datagram. Dropping it
    // returns its storage to the pool.
    buf::Buffer data;
    netio::Addr from;
  };
  // Reads one datagram into a buffer of the connection's own (16,384 bytes from the shared
  // pool for the adapters here; a longer datagram is truncated by the socket).
  virtual Task<Result<Datagram>> WaitReadFrom() = 0;
};

using EnhancePacketConnPtr = std::shared_ptr<EnhancePacketConn>;

// Picks the adapter: the zero-copy fast path for kernel UDP sockets, the connection itself
// when it already is enhanced, a buffer-packet adapter for buffer packet connections
// (netio::BufferPacketConn), and a generic adapter over ReadFrom otherwise. nullptr for
// nullptr.
EnhancePacketConnPtr NewEnhancePacketConn(netio::PacketConnPtr pc);

// Keeps `ref` (the object whose clean-up would close the transport under `pc`) alive for
// the wrapper's lifetime and for the whole of every call made through it. The result is
// also a netio::BufferPacketConn when `pc` is one.
EnhancePacketConnPtr NewRefPacketConn(netio::PacketConnPtr pc, std::shared_ptr<const void> ref);

// Serialises writes (WriteTo and, for buffer packet connections, WritePacket share one
// lock); reads, Close and deadlines pass without it. It is not writer-replaceable, so no
// copy loop writes around the lock.
EnhancePacketConnPtr NewThreadSafePacketConn(netio::PacketConnPtr pc);

}  // namespace zelk::packet
