/*
 * Packs segment metadata into its fixed 32-byte block and reads it back. The type byte selects one
 * of two layouts that share bytes 0 to 13 and then differ, so encoder and decoder must branch on
 * the same test and use the same offsets.
 */
#include "kernel/transport/mieru/metadata.h"

namespace zelk::mieru {
namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened before the shift, since a plain uint8_t would become a signed int and a
// high top byte would not fit after shifting by 24.
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

// Both tests are range checks, so they rely on the enum values staying contiguous: 2 to 5 for
// sessions, 6 to 9 for data and acks.
bool IsSessionType(ProtocolType t) {
  return t >= ProtocolType::OpenSessionRequest && t <= ProtocolType::CloseSessionResponse;
}
bool IsDataType(ProtocolType t) {
  return t >= ProtocolType::DataClientToServer && t <= ProtocolType::AckServerToClient;
}

std::array<uint8_t, kMetadataSize> EncodeMetadata(const Metadata& m) {
  // Zeroed first, so the bytes that a layout does not use, such as byte 1, go out as 0.
  std::array<uint8_t, kMetadataSize> b{};
  b[0] = static_cast<uint8_t>(m.type);
  Put32(&b[2], m.timestamp);
  Put32(&b[6], m.sessionID);
  Put32(&b[10], m.seq);
  if (IsSessionType(m.type)) {
    b[14] = m.statusCode;
    Put16(&b[15], m.payloadLen);
    b[17] = m.suffixLen;
  } else {
    Put32(&b[14], m.unackSeq);
    Put16(&b[18], m.windowSize);
    b[20] = m.fragment;
    b[21] = m.prefixLen;
    Put16(&b[22], m.payloadLen);
    b[24] = m.suffixLen;
  }
  return b;
}

Result<Metadata> DecodeMetadata(std::span<const uint8_t, kMetadataSize> b) {
  Metadata m;
  m.type = static_cast<ProtocolType>(b[0]);
  if (!IsSessionType(m.type) && !IsDataType(m.type)) return Failf("unknown mieru protocol type {}", b[0]);
  m.timestamp = Get32(&b[2]);
  m.sessionID = Get32(&b[6]);
  m.seq = Get32(&b[10]);
  if (IsSessionType(m.type)) {
    m.statusCode = b[14];
    m.payloadLen = Get16(&b[15]);
    m.suffixLen = b[17];
    // The 16-bit field can say up to 65535, so the limit is enforced here, before a caller reads
    // that many bytes. The prefix length stays 0 for session types.
    if (m.payloadLen > kMaxSessionPayload) return Failf("session payload of {} bytes is over 1024", m.payloadLen);
  } else {
    m.unackSeq = Get32(&b[14]);
    m.windowSize = Get16(&b[18]);
    m.fragment = b[20];
    m.prefixLen = b[21];
    m.payloadLen = Get16(&b[22]);
    m.suffixLen = b[24];
    if (m.payloadLen > kMaxDataPayload) return Failf("data payload of {} bytes is over 32768", m.payloadLen);
  }
  return m;
}

}  // namespace zelk::mieru
