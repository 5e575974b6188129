// The link that carries whole OpenVPN packets to the server: one datagram per packet over a
// connected UDP socket, or a 2-byte big-endian length before each packet over a TCP stream.
// One reader at a time; writers one at a time; Close from anywhere wakes both.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kernel/common/netio/conn.h"
#include "kernel/transport/openvpn/packet.h"

namespace zelk::transport::openvpn {

template <class T>
using Task = boost::asio::awaitable<T>;

class PacketIO {
 public:
  virtual ~PacketIO() = default;
  virtual Result<void> Close() = 0;
  virtual netio::Addr LocalAddr() const = 0;
  // The next whole packet.
  virtual Task<Result<Bytes>> ReadPacket() = 0;
  virtual netio::Addr RemoteAddr() const = 0;
  virtual Task<Result<void>> WritePacket(std::span<const uint8_t> packet) = 0;
};
using PacketIOPtr = std::shared_ptr<PacketIO>;

// recoverableUDP: the socket is the operating system's own (not a datagram path relayed by a
// proxy), so a failed write only lost its datagram and comes back as PacketDropped.
PacketIOPtr NewDatagramPacketIO(netio::ConnPtr conn, bool recoverableUDP);
// "empty openvpn TCP packet" for a frame of length 0; "openvpn TCP packet too large: %d" for
// a packet of 65,536 bytes or more.
PacketIOPtr NewStreamPacketIO(netio::ConnPtr conn);

// "openvpn packet dropped", the sentinel of a datagram lost without harm to the link.
Error ErrPacketDropped();
// "openvpn packet dropped: <cause>", wrapping both the sentinel and the cause.
Error PacketDropped(Error cause);
bool IsPacketDropped(const Error& e);
// The link is gone: closed, or timed out.
bool terminalPacketIOError(const Error& e);

}  // namespace zelk::transport::openvpn
