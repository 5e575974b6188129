// Snell datagrams. Client to server: 1, then a domain target (length 1..255, name, port) or
// an IP target (0, 4 or 6, address, port), then the payload, at most 16,383 bytes in all.
// Server to client: 4 or 6, the source address, its port, the payload. Each datagram is one
// chunk (one frame on a version 4 stream).
#pragma once

#include <optional>
#include <string>

#include "kernel/common/runtime/semaphore.h"
#include "kernel/transport/snell/snell.h"
#include "kernel/transport/socks5/addr.h"

namespace zelk::snell {

inline constexpr size_t kMaxDatagram = 0x3FFF;        // header and payload of one datagram
inline constexpr size_t kUDPReadBufferSize = 0x4000;  // one datagram read

// Checks the sizes, then writes one datagram to the SOCKS-form target; returns the payload
// length.
netio::Task<Result<size_t>> WritePacket(netio::Conn& w, socks5::Addr target, std::span<const std::byte> payload);

struct UDPRequest {
  std::string host;  // a domain target; empty for IP targets
  std::optional<netio::IPAddr> ip;
  uint16_t port = 0;
  std::span<const std::byte> payload;  // a view into the packet
};
// The server's view of a client datagram.
Result<UDPRequest> ParseUDPRequest(std::span<const std::byte> packet);

struct UDPResponse {
  netio::Addr from;
  size_t n = 0;
};
// Reads one server datagram; copies as much payload as fits into p.
netio::Task<Result<UDPResponse>> ReadPacket(netio::Conn& r, std::span<std::byte> p);
// Writes one server datagram from an IP source; returns the payload length.
netio::Task<Result<size_t>> WritePacketResponse(netio::Conn& w, netio::Addr from, std::span<const std::byte> payload);

// The client's UDP relay over a Snell connection: one reader and one writer at a time.
class PacketConn final : public netio::PacketConn, public PacketFrameWriter {
 public:
  explicit PacketConn(SnellPtr snell) : snell_(std::move(snell)) {}
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override;
  netio::Task<Result<size_t>> WritePacketFrame(std::span<const std::byte> p) override {
    return snell_->WritePacketFrame(p);
  }
  Result<void> Close() override { return snell_->Close(); }
  netio::Addr LocalAddr() const override { return snell_->LocalAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return snell_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return snell_->SetWriteDeadline(t); }

 private:
  SnellPtr snell_;
  AsyncMutex rmu_, wmu_;
};

}  // namespace zelk::snell
