// The link that carries whole OpenVPN packets to the server: one datagram per packet over a
// connected UDP socket, or a 2-byte big-endian length before each packet over a TCP stream.
// One reader at a time; writers one at a time; Close from anywhere wakes both.
#pragma once

#include <functional>
#include <memory>
#include <vector>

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
  // The next whole packet and up to max - 1 more that are there already, appended to out.
  virtual Task<Result<void>> ReadPackets(std::vector<Bytes>& out, size_t max) {
    (void)max;
    auto p = co_await ReadPacket();
    if (!p) co_return Fail(std::move(p.error()));
    out.push_back(std::move(*p));
    co_return Result<void>{};
  }
  virtual netio::Addr RemoteAddr() const = 0;
  virtual Task<Result<void>> WritePacket(std::span<const uint8_t> packet) = 0;
  // The packets in order. A packet the link dropped (PacketDropped) does not stop the rest;
  // the first such error is returned once all have been tried. Another error ends the call.
  virtual Task<Result<void>> WritePackets(std::span<const Bytes> packets);
};
using PacketIOPtr = std::shared_ptr<PacketIO>;

// recoverableUDP: the socket is the operating system's own (not a datagram path relayed by a
// proxy), so a failed write only lost its datagram and comes back as PacketDropped.
PacketIOPtr NewDatagramPacketIO(netio::ConnPtr conn, bool recoverableUDP);
// Likewise, with the system's socket under conn: what a burst left waiting in it is taken in
// one system call after each read.
PacketIOPtr NewDatagramPacketIO(netio::ConnPtr conn, std::function<netio::HandleLease()> socket);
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
