// XUDP: datagrams of many destinations over one multiplexed stream. Every datagram is a
// frame: a 2-byte metadata length, the metadata (session id 0, status New for the first
// frame and Keep after it, option 1 = data follows, network 2 = UDP, port, address type
// 1 IPv4 / 2 domain / 3 IPv6, the address, and on the New frame the 8-byte global id), then
// a 2-byte data length and the data. Frames from the server name the datagram's source when
// their metadata carries an address; without one the first destination is reported. An End
// frame ends the stream; keep-alive frames are skipped.
#pragma once

#include <atomic>

#include "kernel/common/net/packet/packet.h"
#include "kernel/common/netio/conn.h"
#include "kernel/transport/vmess/codec/stream_packet.h"

namespace zelk::vmess::codec {

inline constexpr uint8_t kMuxStatusNew = 1;
inline constexpr uint8_t kMuxStatusKeep = 2;
inline constexpr uint8_t kMuxStatusEnd = 3;
inline constexpr uint8_t kMuxStatusKeepAlive = 4;
inline constexpr uint8_t kMuxOptionData = 1;
inline constexpr uint8_t kMuxNetworkTCP = 1;
inline constexpr uint8_t kMuxNetworkUDP = 2;

// The frame of one datagram to dst (New with the global id when first), payload included; a
// server names a reply's source the same way, in its session's Keep frames. Fails for a
// datagram over 65,535 bytes or a domain name over 255 bytes.
Result<std::vector<std::byte>> EncodeXUDPFrame(const netio::Addr& dst, bool first, std::span<const std::byte> global_id,
                                               std::span<const std::byte> payload, uint16_t session = 0);

// One frame's metadata as parsed: the status, whether data follows, and the address it names.
struct XUDPMeta {
  uint8_t status = 0;
  bool has_data = false;
  std::optional<netio::Addr> addr;
};
// Parses a metadata block (after its length field); "xudp: ..." errors for a malformed one.
Result<XUDPMeta> DecodeXUDPMeta(std::span<const std::byte> meta);

// XUDP over any stream that carries the frames (a VMess request with the multiplexing
// command, a VLESS one). Writes name their own destinations; reads report each source.
class XUDPPacketConn final : public StreamPacketConn {
 public:
  XUDPPacketConn(netio::ConnPtr stream, netio::Addr dst, std::array<std::byte, 8> global_id)
      : StreamPacketConn(std::move(stream)), dst_(std::move(dst)), global_id_(global_id) {}

  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override;
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override;
  netio::Task<Result<Datagram>> WaitReadFrom() override;

 private:
  netio::Addr dst_;
  std::array<std::byte, 8> global_id_;
  std::atomic<bool> started_{false};
};

}  // namespace zelk::vmess::codec
