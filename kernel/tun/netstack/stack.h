// A user-space TCP/IP stack of which a process may run any number of instances: the stack of
// one tunnel (WireGuard, OpenVPN). It owns the tunnel's local addresses, turns connections
// dialled through it into IP packets that the tunnel reads out, and takes the packets that
// come out of the tunnel. TCP connections are ordinary netio::Conn streams, UDP endpoints
// netio::PacketConn sockets. Why a stack of our own: README.md.
//
// Threading: every operation may be called from any thread or task at once; one mutex per
// stack guards its state and is never held across a suspension.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/common/buf/buffer.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/netio/conn.h"

namespace zelk::notify {
class Signal;
}

namespace zelk::tun::netstack {

template <class T>
using Task = boost::asio::awaitable<T>;

struct Prefix {
  netio::IPAddr addr;
  int bits = 0;
};

// The smallest MTU a stack takes: the datagram every IPv4 host takes whole (RFC 791), which
// leaves a TCP segment the classic 536 bytes (RFC 9293's default MSS). A smaller one would cut
// a 64 KiB write into hundreds or (with segmentation offload) thousands of tiny segments.
// IPv6 connections keep what the MTU leaves them, 1,220 bytes at IPv6's own minimum of 1,280.
inline constexpr size_t kMinMTU = 576;
// "MTU <mtu> is below <kMinMTU>, the smallest the IP stack takes".
Result<void> CheckMTU(size_t mtu);

// One packet for the sink: `head`, then `payload` where the connection's send queue holds it
// (empty for a packet all in `head`), each piece kept alive by its `storage`. The sink writes
// the pieces in one gathered write, so the payload is copied once, into the device.
struct OutPacket {
  static constexpr size_t kPieces = 3;
  buf::Buffer head;
  std::array<std::span<const std::byte>, kPieces> payload{};
  std::array<std::shared_ptr<const void>, kPieces> storage;
  size_t Len() const {
    size_t n = head.Len();
    for (auto p : payload) n += p.size();
    return n;
  }
};

struct Options {
  std::vector<Prefix> local;  // the stack's own addresses; packets to others are dropped
  size_t mtu = 1500;  // CheckMTU's; a smaller one is taken as kMinMTU
  // Room kept free in front of and behind every outgoing packet, so a tunnel seals it in place.
  size_t headroom = 0;
  size_t tailroom = 0;
  size_t sendBuffer = 512 * 1024;     // per TCP connection
  size_t receiveBuffer = 512 * 1024;  // per TCP connection: the largest window offered
  // Outgoing packets held for the tunnel; more are dropped. With segmentOffload also no more
  // bytes than as many packets of the MTU.
  size_t outQueue = 4096;
  // Takes packets for every address, as the stack of a TUN device does: `local` is then only
  // where dialled connections come from. A SYN to a port without a listener goes to the one
  // ListenAnyTCP gives, and a datagram to a port without an endpoint to `datagrams`, after the
  // input that brought it has released the stack. Echo requests are left to the caller.
  bool anyAddress = false;
  std::function<void(buf::Buffer payload, netio::Addr from, netio::Addr to)> datagrams;
  // The tunnel is a TUN device with the virtio-net header and TCP segmentation offload: every
  // outgoing packet begins with that header (behind the headroom), and TCP leaves in
  // super-packets of up to 64 KiB that the device cuts at the MSS, their checksum covering
  // only the pseudo-header, which the device completes. Incoming TCP may be as large.
  bool segmentOffload = false;
  // Where outgoing packets go instead of ReadPackets: the thread whose operation made them
  // hands them over once it has released the stack (no wait in the queue for a reader); one
  // thread at a time, in the order they were made. With
  // segmentOffload a TCP segment's payload stays in the connection's send queue (OutPacket).
  std::function<void(std::vector<OutPacket>& packets)> sink;
};

// One packet into the stack, with what the device said of it: a partial transport checksum
// holds only the pseudo-header sum (the sender left it to the device) and is not checked.
struct Incoming {
  std::span<std::byte> bytes;
  bool checksumPartial = false;
};

// A TCP listener inside the stack.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual Task<Result<netio::ConnPtr>> Accept() = 0;
  virtual void Close() = 0;
};

struct Counters {
  uint64_t packetsIn = 0, packetsOut = 0;
  uint64_t dropped = 0;      // input refused (malformed, not ours, no endpoint)
  uint64_t outDropped = 0;   // output lost because the tunnel did not read fast enough
  uint64_t retransmits = 0;  // TCP segments sent again
  uint64_t writerWakes = 0;  // ACKs that woke writers waiting for room in a send queue
};

class Stack {
 public:
  static std::shared_ptr<Stack> New(Options options);
  virtual ~Stack() = default;

  virtual size_t MTU() const = 0;
  // The largest packet from now on: datagrams are held to it, and so are the segments of every
  // TCP connection, open or opening later (never beyond what the peer's MSS allows). An MTU
  // that CheckMTU refuses is refused with its error, and the stack keeps the MTU it had.
  virtual Result<void> SetMTU(size_t mtu) = 0;

  // One IP packet out of the tunnel. Never blocks; a packet that is not valid, not addressed
  // to the stack or for no endpoint is dropped (a TCP segment is answered with a reset).
  virtual void Write(std::span<std::byte> packet) = 0;
  // Several packets out of the tunnel, as Write each, except that a connection owes one ACK
  // for all of them together: a burst the tunnel delivered at once is acknowledged once.
  virtual void WriteBatch(std::span<const std::span<std::byte>> packets) = 0;
  virtual void WriteBatch(std::span<const Incoming> packets) = 0;

  // Packets for the tunnel: waits for at least one, then appends up to `max` to `out`, each a
  // buffer with the configured headroom before and tailroom after its bytes. Fails once the
  // stack is closed. Without use when a sink takes the packets. Once `abort` closes the read
  // fails with "operation canceled" and takes nothing more, so a reader that is going away
  // leaves the next packets to the reader that follows it.
  virtual Task<Result<size_t>> ReadPackets(std::vector<buf::Buffer>& out, size_t max,
                                           std::shared_ptr<notify::Signal> abort = nullptr) = 0;
  // Puts packets a reader took but could not deliver back at the front of the queue, in their
  // order, for the next ReadPackets.
  virtual void Unread(std::vector<buf::Buffer>& packets) = 0;

  // A TCP connection to the literal address (IPv4-mapped addresses count as IPv4). Fails with
  // "connect: connection refused" on a reset, "connect: connection timed out" when no answer
  // comes, ErrNetClosing() when the stack closes meanwhile, "operation canceled" once `abort`
  // closes.
  virtual Task<Result<netio::ConnPtr>> DialTCP(netio::Addr remote, std::shared_ptr<notify::Signal> abort = nullptr) = 0;
  virtual Result<std::shared_ptr<Listener>> ListenTCP(uint16_t port) = 0;
  // An unconnected UDP endpoint on the port (0 picks a free one); writes name their destination.
  virtual Result<netio::PacketConnPtr> ListenUDP(uint16_t port) = 0;
  // With anyAddress: the listener of the connections to every port no ListenTCP holds; each
  // connection's local address is the one its client addressed.
  virtual Result<std::shared_ptr<Listener>> ListenAnyTCP() = 0;
  // A datagram from any address and port to `to` (IPv4 in mapped form for an IPv4 `to`).
  // Fails when the addresses' families differ or the packet exceeds the MTU.
  virtual Result<void> SendUDP(std::span<const std::byte> payload, const netio::Addr& from, const netio::Addr& to) = 0;

  // Ends every connection and endpoint and wakes every waiter; idempotent.
  virtual void Close() = 0;
  virtual Counters Stats() const = 0;
};

}  // namespace zelk::tun::netstack
