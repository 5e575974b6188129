// QUIC packet headers (RFC 9000 section 17, version 2 per RFC 9369 section 3): connection IDs,
// parsing the header of the first packet of a datagram (its packet number still protected),
// writing long and short headers, Version Negotiation and Retry packets, and packet number
// encoding (RFC 9000 section 17.1 and appendix A).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/transport/quic/wire/transport_error.h"
#include "kernel/transport/quic/wire/varint.h"

namespace zelk::quic::wire {

inline constexpr uint32_t kVersion1 = 0x00000001;
inline constexpr uint32_t kVersion2 = 0x6b3343cf;  // RFC 9369
inline constexpr size_t kMaxConnectionIdLen = 20;
// Smallest datagram carrying a client Initial (RFC 9000 section 14.1).
inline constexpr size_t kMinInitialDatagram = 1200;

bool IsSupportedVersion(uint32_t version);

class ConnectionId {
 public:
  ConnectionId() = default;
  // Longer input is cut at 20 bytes; callers check the length first.
  explicit ConnectionId(ByteView b);
  ByteView View() const { return {bytes_.data(), len_}; }
  size_t Size() const { return len_; }
  bool Empty() const { return len_ == 0; }
  std::string Hex() const;
  friend bool operator==(const ConnectionId& a, const ConnectionId& b) {
    return a.len_ == b.len_ && std::equal(a.bytes_.begin(), a.bytes_.begin() + a.len_, b.bytes_.begin());
  }

 private:
  std::array<uint8_t, kMaxConnectionIdLen> bytes_{};
  uint8_t len_ = 0;
};

enum class PacketType : uint8_t {
  kInitial,
  kZeroRtt,
  kHandshake,
  kRetry,
  kVersionNegotiation,
  kOneRtt,
  // A long header of a version this stack does not speak: only the invariant fields are read
  // (RFC 8999), so a server can answer with Version Negotiation.
  kUnsupportedVersion,
};

std::string_view PacketTypeName(PacketType type);

// The long header's two type bits for a type under a version (RFC 9369 section 3.2 swaps them).
uint8_t LongTypeBits(uint32_t version, PacketType type);
PacketType LongTypeFromBits(uint32_t version, uint8_t bits);

struct PacketHeader {
  PacketType type = PacketType::kOneRtt;
  uint32_t version = 0;  // 0 for short headers and Version Negotiation
  ConnectionId dcid;
  ConnectionId scid;
  ByteView token;                  // Initial token, or the Retry packet's retry token
  ByteView retry_tag;              // Retry: the 16-byte integrity tag
  std::vector<uint32_t> versions;  // Version Negotiation: the versions the server offers
  size_t pn_offset = 0;            // where the protected packet number starts
  size_t packet_len = 0;           // bytes of the datagram this packet takes (coalesced packets follow)
};

// The header of the packet that starts `datagram`. Short headers carry no length: their
// destination connection ID is `short_dcid_len` bytes and the packet runs to the datagram's
// end. Fails with PROTOCOL_VIOLATION-coded errors for malformed input; the datagram is then
// dropped (RFC 9000 section 12.2 has no error to send for an unreadable header).
WireResult<PacketHeader> ParseHeader(ByteView datagram, size_t short_dcid_len);

// Writes a long header (Initial, 0-RTT or Handshake) whose Length field covers the packet
// number, `payload_len` bytes of payload and the AEAD tag; returns the packet number offset.
// The Length field is always two bytes, so a caller may size the payload afterwards.
size_t WriteLongHeader(Bytes& out, PacketType type, uint32_t version, const ConnectionId& dcid,
                       const ConnectionId& scid, ByteView token, uint64_t truncated_pn, size_t pn_len,
                       size_t payload_len, size_t tag_len);
// Rewrites the two-byte Length field of a long header written by WriteLongHeader.
void SetLongHeaderLength(Bytes& out, size_t pn_offset, size_t length);
// Writes a short header; returns the packet number offset.
size_t WriteShortHeader(Bytes& out, const ConnectionId& dcid, bool key_phase, bool spin, uint64_t truncated_pn,
                        size_t pn_len);
// A Version Negotiation packet answering a client's packet (the IDs are the client's, swapped).
Bytes VersionNegotiationPacket(const ConnectionId& client_dcid, const ConnectionId& client_scid,
                               std::span<const uint32_t> versions, uint8_t random_bits);
// A Retry packet without its integrity tag (the packet protection appends it).
Bytes RetryPacketWithoutTag(uint32_t version, const ConnectionId& dcid, const ConnectionId& scid, ByteView token,
                            uint8_t random_bits);

// Bytes of the packet number on the wire: enough for twice the distance to the largest
// acknowledged packet (RFC 9000 section 17.1); largest_acked -1 when nothing was acknowledged.
size_t PacketNumberLength(uint64_t full_pn, int64_t largest_acked);
// The full packet number from its truncated form (RFC 9000 appendix A.3).
uint64_t DecodePacketNumber(int64_t largest_received, uint64_t truncated, size_t pn_len);

}  // namespace zelk::quic::wire
