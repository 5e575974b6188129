// ShadowQUIC's bytes on a QUIC connection: the request at the head of each bidirectional
// stream (a SOCKS address form after a command byte), the control messages of a UDP
// association, packets in datagrams or on unidirectional streams, extension requests and
// their results, the Brutal negotiation frame, and the names of the QUIC versions. Integers
// are big-endian. The codecs keep no state; readers read exactly what they need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/api/metadata.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"
#include "kernel/common/netio/conn.h"
#include "kernel/transport/socks5/addr.h"

namespace zelk::quic {
class Connection;
}

namespace zelk::shadowquic {

using Bytes = std::vector<std::byte>;

inline constexpr uint8_t kCommandConnect = 1;
inline constexpr uint8_t kCommandAssociateDatagram = 3;
inline constexpr uint8_t kCommandAssociateStream = 4;
inline constexpr uint8_t kCommandExtension = 0xFF;

inline constexpr uint64_t kExtensionConnStats = 1;
inline constexpr uint64_t kExtensionReserved = 2;
// "Pardus", 0x00, 0x01.
inline constexpr uint64_t kExtensionBrutal = 0x5061726475730001ull;

inline constexpr uint8_t kBrutalVersion = 1;
inline constexpr uint8_t kBrutalFlagBBR = 0x01;
inline constexpr size_t kMaxPacketPayload = 65535;

inline constexpr uint32_t kQuicVersion1 = 0x00000001;
inline constexpr uint32_t kQuicVersion2 = 0x6b3343cf;

Error ErrInvalidAddress();            // "shadowquic: invalid address"
Error ErrPacketTooLarge();            // "shadowquic: packet too large"
Error ErrInvalidDatagram();           // "shadowquic: invalid datagram"
Error ErrBrutalVersion();             // "shadowquic: unsupported brutal negotiation version"
Error ErrInvalidBrutalNegotiation();  // "shadowquic: invalid brutal negotiation"
// The invalid-address error with the text that did not parse: "<error>: <text>".
Error InvalidAddressText(std::string_view text);

// Command byte and address; the invalid-address error for an empty address.
Result<Bytes> EncodeRequest(uint8_t command, std::span<const std::byte> addr);
// Address and packet ID.
Result<Bytes> EncodeUDPControl(std::span<const std::byte> addr, uint16_t id);
// Length and payload of one packet on a packet stream; "packet too large" over 65,535 bytes.
Result<Bytes> EncodePacketStreamPayload(std::span<const std::byte> payload);
Bytes EncodeUint16(uint16_t v);

struct UDPControl {
  socks5::Addr addr;
  uint16_t id = 0;
};
netio::Task<Result<UDPControl>> ReadUDPControl(netio::Conn& r);
netio::Task<Result<uint16_t>> ReadUint16(netio::Conn& r);
netio::Task<Result<uint8_t>> ReadByte(netio::Conn& r);
netio::Task<Result<uint64_t>> ReadExtensionOpcode(netio::Conn& r);
netio::Task<Result<socks5::Addr>> ReadAddr(netio::Conn& r);

// The 31-byte success result of the statistics extension.
Bytes EncodeConnStatsResult(uint64_t lost, uint64_t sent, uint16_t mtu, double rtt_ms);
// Status 1 and the reason; the message follows only for reason 0xFF.
Bytes EncodeErrorResult(uint8_t reason, std::string_view message);

struct ConnStats {
  uint64_t lost = 0, sent = 0;
  uint16_t mtu = 0;
  double rtt_ms = 0;
};
// The smoothed RTT, or the latest one while no smoothed value exists, in milliseconds.
ConnStats ConnectionStats(const quic::Connection& conn);

// The 21-byte request: command 0xFF, the Brutal opcode, version 1, flags 0, length 8, rate.
Bytes EncodeBrutalRequest(uint64_t rate);
// The 12-byte frame answering it.
Bytes EncodeBrutalResponse(uint64_t rate, uint8_t flags);
struct BrutalFrame {
  uint64_t rate = 0;
  uint8_t flags = 0;
  bool ServerChoseBBR() const { return (flags & kBrutalFlagBBR) != 0; }
};
// A frame without the command and opcode: the version must be 1 and the length 8 to 64 (both
// checked before the payload is read); bytes past the rate are read and ignored.
netio::Task<Result<BrutalFrame>> ReadBrutalFrame(netio::Conn& r);

// The destination of the metadata (the host name when there is one, else the IP) in address
// form; the invalid-address error with the text when it cannot be one (a name of 256 bytes
// or more).
Result<socks5::Addr> MetadataAddr(const api::Metadata& m);
// 0.0.0.0 port 0.
socks5::Addr UnspecifiedAddr();
// An address with an IP as type 1 (IPv4 and IPv4-mapped) or 4, any other through its text.
Result<socks5::Addr> AddrFromNetAddr(const netio::Addr& addr);
// Type 1 or 4 as a UDP address; a name (or anything else) as a "udp" address carrying the
// name, whose text is "host:port".
netio::Addr AddrToNetAddr(std::span<const std::byte> addr);

// "1", "v1", "rfc9000", "rfc-9000" and "2", "v2", "rfc9369", "rfc-9369", after trimming,
// lowering and "_" to "-": "unsupported QUIC version %q (supported: v1, v2)" otherwise.
Result<uint32_t> ParseQUICVersion(std::string_view text);
// The distinct versions in the order they first appear; the first failure as it is.
Result<std::vector<uint32_t>> ParseQUICVersions(const std::vector<std::string>& texts);

}  // namespace zelk::shadowquic
