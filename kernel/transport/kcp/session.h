// A KCP session over UDP as a stream connection: the KCP engine, forward error correction
// and the packet cipher between the engine and a datagram socket. A client session owns its
// socket and reads it itself; a session that a Listener accepted shares the listener's socket
// and gets its packets from the listener. Each session runs a sender task (the one writer of
// the socket for it) and an update task that flushes the engine at its interval, both on the
// executor it is started on, which must be the socket's.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/netio/conn.h"
#include "kernel/transport/kcp/crypt.h"

namespace zelk::kcp {

// How a session frames its packets: FEC shard counts (0 and 0 for none) and the cipher
// (nullptr for none at all).
struct PacketFormat {
  int data_shards = 0;
  int parity_shards = 0;
  PacketCipherPtr cipher;
};

// Fails on shard counts that make no code (more than 256 shards); counts of 0 or below turn
// error correction off.
Result<void> CheckFormat(const PacketFormat& f);

class Session : public netio::Conn {
 public:
  // The engine's tuning; setters keep the engine's order and limits.
  virtual void SetStreamMode(bool on) = 0;
  virtual void SetWriteDelay(bool delay) = 0;
  virtual void SetNoDelay(int nodelay, int interval, int resend, int nc) = 0;
  virtual void SetWindowSize(int snd, int rcv) = 0;
  // The whole UDP payload; false when too small for the headers.
  virtual bool SetMtu(int mtu) = 0;
  virtual void SetACKNoDelay(bool on) = 0;
  // Bytes per second on the socket; 0 for no limit.
  virtual void SetRateLimit(uint32_t bytes_per_second) = 0;
  // Socket options of the session's socket.
  virtual Result<void> SetDSCP(int dscp) = 0;
  virtual Result<void> SetReadBuffer(int bytes) = 0;
  virtual Result<void> SetWriteBuffer(int bytes) = 0;
  virtual uint32_t Conv() const = 0;
};

using SessionPtr = std::shared_ptr<Session>;

// A client session with conversation `conv` to `remote` over `socket`, which it owns.
SessionPtr DialWithConn(boost::asio::any_io_executor executor, netio::PacketConnPtr socket, netio::Addr remote,
                        uint32_t conv, PacketFormat format);

// Socket options shared by sessions and listeners.
Result<void> SetSocketDSCP(const netio::PacketConn& socket, int dscp);
Result<void> SetSocketBuffer(const netio::PacketConn& socket, bool read, int bytes);

}  // namespace zelk::kcp
