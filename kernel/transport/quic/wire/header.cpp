/*
 * Reads and writes the unprotected parts of QUIC packet headers. Parsing branches on the top bit
 * of the first byte, then for long headers on the version, and only then on the type, because the
 * meaning of the type bits depends on the version. The writers append to a caller's buffer and
 * return where the packet number starts, which packet protection needs later. Packet number
 * shortening and recovery are pure arithmetic at the end. No state is kept between calls.
 */
#include "kernel/transport/quic/wire/header.h"

#include <algorithm>

#include <fmt/format.h>

namespace zelk::quic::wire {

bool IsSupportedVersion(uint32_t version) { return version == kVersion1 || version == kVersion2; }

ConnectionId::ConnectionId(ByteView b) : len_(static_cast<uint8_t>(std::min(b.size(), kMaxConnectionIdLen))) {
  std::copy_n(b.begin(), len_, bytes_.begin());
}

std::string ConnectionId::Hex() const {
  std::string s;
  for (auto c : View()) s += fmt::format("{:02x}", c);
  return s;
}

std::string_view PacketTypeName(PacketType type) {
  switch (type) {
    case PacketType::kInitial:
      return "Initial";
    case PacketType::kZeroRtt:
      return "0-RTT";
    case PacketType::kHandshake:
      return "Handshake";
    case PacketType::kRetry:
      return "Retry";
    case PacketType::kVersionNegotiation:
      return "Version Negotiation";
    case PacketType::kOneRtt:
      return "1-RTT";
    case PacketType::kUnsupportedVersion:
      return "unsupported version";
  }
  return "unknown";
}

// A type other than the first three gets the Retry bits, so callers must pass a long header type.
// In version 2 the addition wraps: Initial becomes 1 and Retry becomes (3 + 1) & 3 = 0.
uint8_t LongTypeBits(uint32_t version, PacketType type) {
  // Version 1: Initial 0, 0-RTT 1, Handshake 2, Retry 3; version 2 shifts each by one.
  const uint8_t v1 = type == PacketType::kInitial     ? 0
                     : type == PacketType::kZeroRtt   ? 1
                     : type == PacketType::kHandshake ? 2
                                                      : 3;
  return version == kVersion2 ? static_cast<uint8_t>((v1 + 1) & 3) : v1;
}

PacketType LongTypeFromBits(uint32_t version, uint8_t bits) {
  // Adding 3 modulo 4 subtracts one, which undoes LongTypeBits: version 2 bits 0 become 3, Retry.
  if (version == kVersion2) bits = static_cast<uint8_t>((bits + 3) & 3);
  static constexpr PacketType kTypes[] = {PacketType::kInitial, PacketType::kZeroRtt, PacketType::kHandshake,
                                          PacketType::kRetry};
  return kTypes[bits & 3];
}

namespace {

WireResult<PacketHeader> Malformed(std::string reason) {
  return WireFail(TransportErrorCode::kProtocolViolation, std::move(reason));
}

// Reads a length byte and then that many bytes. The limit is checked before the ID is read, and on
// failure out and len keep their old values although the reader has moved.
bool ReadCid(Reader& r, size_t max_len, ConnectionId& out, size_t& len) {
  uint8_t n = 0;
  ByteView b;
  if (!r.U8(n) || n > max_len || !r.Fixed(n, b)) return false;
  len = n;
  out = ConnectionId(b);
  return true;
}

}  // namespace

// The token and retry_tag in the result are views into the datagram, so its buffer must outlive
// them. The packet number is located but not read, as its length is still hidden by header
// protection.
WireResult<PacketHeader> ParseHeader(ByteView datagram, size_t short_dcid_len) {
  Reader r(datagram);
  uint8_t first = 0;
  if (!r.U8(first)) return Malformed("empty packet");
  PacketHeader h;
  if ((first & 0x80) == 0) {
    if ((first & 0x40) == 0) return Malformed("fixed bit not set");
    ByteView dcid;
    if (!r.Fixed(short_dcid_len, dcid)) return Malformed("short header truncated");
    h.type = PacketType::kOneRtt;
    h.dcid = ConnectionId(dcid);
    h.pn_offset = r.Pos();
    h.packet_len = datagram.size();
    // Room for the longest packet number and the 16-byte header protection sample.
    if (datagram.size() < h.pn_offset + 4 + 16) return Malformed("short header packet too short");
    return h;
  }
  if (!r.U32(h.version)) return Malformed("long header truncated");
  size_t dcid_len = 0, scid_len = 0;
  // The invariants allow 255-byte connection IDs in versions we do not know (RFC 8999).
  const size_t max_cid = h.version == 0 || IsSupportedVersion(h.version) ? kMaxConnectionIdLen : 255;
  if (!ReadCid(r, max_cid, h.dcid, dcid_len) || !ReadCid(r, max_cid, h.scid, scid_len)) {
    return Malformed("long header connection id malformed");
  }
  if (h.version == 0) {
    h.type = PacketType::kVersionNegotiation;
    if (r.Left() == 0 || r.Left() % 4 != 0) return Malformed("version negotiation list malformed");
    while (!r.Empty()) {
      uint32_t v = 0;
      // The result needs no check: the remaining size was just found to be a multiple of 4.
      r.U32(v);
      h.versions.push_back(v);
    }
    h.packet_len = datagram.size();
    return h;
  }
  if (!IsSupportedVersion(h.version)) {
    h.type = PacketType::kUnsupportedVersion;
    h.packet_len = datagram.size();
    return h;
  }
  // Checked only here because Version Negotiation and unknown versions, which returned above, may
  // have this bit clear.
  if ((first & 0x40) == 0) return Malformed("fixed bit not set");
  h.type = LongTypeFromBits(h.version, static_cast<uint8_t>(first >> 4 & 3));
  if (h.type == PacketType::kRetry) {
    if (r.Left() < 16) return Malformed("retry packet too short");
    // A Retry token has no length field; it is whatever lies between the connection IDs and the
    // last 16 bytes.
    r.Fixed(r.Left() - 16, h.token);
    r.Fixed(16, h.retry_tag);
    h.packet_len = datagram.size();
    return h;
  }
  if (h.type == PacketType::kInitial && !r.VarintBytes(h.token)) return Malformed("initial token malformed");
  uint64_t length = 0;
  if (!r.Varint(length)) return Malformed("long header length missing");
  // Comparing before the addition below keeps packet_len within the datagram, however large the
  // varint is.
  if (length > r.Left()) return Malformed("long header length beyond the datagram");
  h.pn_offset = r.Pos();
  h.packet_len = h.pn_offset + static_cast<size_t>(length);
  if (length < 4 + 16) return Malformed("long header packet too short");
  return h;
}

// pn_len must be 1 to 4, since it is stored as pn_len - 1 in two bits. The token is written for
// Initial packets only. The returned offset counts from the start of out, so it stays right when
// earlier packets are already in the buffer.
size_t WriteLongHeader(Bytes& out, PacketType type, uint32_t version, const ConnectionId& dcid,
                       const ConnectionId& scid, ByteView token, uint64_t truncated_pn, size_t pn_len,
                       size_t payload_len, size_t tag_len) {
  Writer w(out);
  w.U8(static_cast<uint8_t>(0xc0 | LongTypeBits(version, type) << 4 | (pn_len - 1)));
  w.U32(version);
  w.U8(static_cast<uint8_t>(dcid.Size()));
  w.Append(dcid.View());
  w.U8(static_cast<uint8_t>(scid.Size()));
  w.Append(scid.View());
  if (type == PacketType::kInitial) w.VarintBytes(token);
  // Two varint bytes hold at most 16383. A 2-byte packet number, 30 bytes of payload and a 16-byte
  // tag give 48, written as 40 30.
  w.VarintFixed(pn_len + payload_len + tag_len, 2);
  const size_t pn_offset = out.size();
  w.Uint(pn_len, truncated_pn);
  return pn_offset;
}

void SetLongHeaderLength(Bytes& out, size_t pn_offset, size_t length) {
  // The Length field sits directly before the packet number. The new length has to count the
  // packet number and the tag as well.
  PutVarint(out.data() + pn_offset - 2, length, 2);
}

size_t WriteShortHeader(Bytes& out, const ConnectionId& dcid, bool key_phase, bool spin, uint64_t truncated_pn,
                        size_t pn_len) {
  Writer w(out);
  // Fixed bit, spin bit, key phase and packet number length. Key phase set, spin clear and a
  // one-byte number give 0x44. The ID that follows has no length byte, so the receiver must
  // already know its size.
  w.U8(static_cast<uint8_t>(0x40 | (spin ? 0x20 : 0) | (key_phase ? 0x04 : 0) | (pn_len - 1)));
  w.Append(dcid.View());
  const size_t pn_offset = out.size();
  w.Uint(pn_len, truncated_pn);
  return pn_offset;
}

Bytes VersionNegotiationPacket(const ConnectionId& client_dcid, const ConnectionId& client_scid,
                               std::span<const uint32_t> versions, uint8_t random_bits) {
  Bytes out;
  Writer w(out);
  w.U8(static_cast<uint8_t>(0x80 | (random_bits & 0x7f)));
  w.U32(0);
  // The client's source ID goes first, as the destination, so the client recognises the answer as
  // its own.
  w.U8(static_cast<uint8_t>(client_scid.Size()));
  w.Append(client_scid.View());
  w.U8(static_cast<uint8_t>(client_dcid.Size()));
  w.Append(client_dcid.View());
  for (uint32_t v : versions) w.U32(v);
  return out;
}

Bytes RetryPacketWithoutTag(uint32_t version, const ConnectionId& dcid, const ConnectionId& scid, ByteView token,
                            uint8_t random_bits) {
  Bytes out;
  Writer w(out);
  // The low four bits carry no meaning in a Retry packet and are filled from random_bits.
  w.U8(static_cast<uint8_t>(0xc0 | LongTypeBits(version, PacketType::kRetry) << 4 | (random_bits & 0x0f)));
  w.U32(version);
  w.U8(static_cast<uint8_t>(dcid.Size()));
  w.Append(dcid.View());
  w.U8(static_cast<uint8_t>(scid.Size()));
  w.Append(scid.View());
  // Written without a length, so the tag must come directly after it and end the packet.
  w.Append(token);
  return out;
}

size_t PacketNumberLength(uint64_t full_pn, int64_t largest_acked) {
  // full_pn must be above largest_acked, or the subtraction wraps. With 50 acknowledged, packet
  // 200 is 150 away; that is not below 128, so it takes two bytes.
  const uint64_t unacked = largest_acked < 0 ? full_pn + 1 : full_pn - static_cast<uint64_t>(largest_acked);
  // Enough bits for twice the number of packets in flight, plus one for the sign.
  if (unacked < (1u << 7)) return 1;
  if (unacked < (1u << 15)) return 2;
  if (unacked < (1u << 23)) return 3;
  return 4;
}

// Picks the number nearest to the expected one whose low bytes equal truncated, which must have no
// bits above pn_len bytes. With one byte and 250 received, expected is 251; a truncated 3 gives
// candidate 3, more than half a window behind, so the result is 259. With 256 received, a
// truncated 254 gives candidate 510, too far ahead, so the result is 254.
uint64_t DecodePacketNumber(int64_t largest_received, uint64_t truncated, size_t pn_len) {
  const uint64_t expected = static_cast<uint64_t>(largest_received + 1);
  const uint64_t win = uint64_t{1} << (pn_len * 8);
  const uint64_t hwin = win / 2;
  const uint64_t mask = win - 1;
  const uint64_t candidate = (expected & ~mask) | truncated;
  // Written as an addition because expected - hwin would wrap for small numbers. The second
  // condition keeps the result below 2^62, the packet number limit.
  if (candidate + hwin <= expected && candidate < (uint64_t{1} << 62) - win) return candidate + win;
  // Without the candidate >= win test, an early packet could wrap below zero.
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

}  // namespace zelk::quic::wire
