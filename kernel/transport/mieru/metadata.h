// The 32-byte metadata block that opens every mieru segment, big-endian. Session metadata
// (open and close, request and response) carries a status code and at most 1,024 payload
// bytes; data metadata (data and acks, each direction) carries flow-control numbers and the
// length of the padding between metadata and payload. Both end with the length of the
// padding after the payload.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "kernel/common/errors/error.h"

namespace zelk::mieru {

enum class ProtocolType : uint8_t {
  OpenSessionRequest = 2,
  OpenSessionResponse = 3,
  CloseSessionRequest = 4,
  CloseSessionResponse = 5,
  DataClientToServer = 6,
  DataServerToClient = 7,
  AckClientToServer = 8,
  AckServerToClient = 9,
};

inline constexpr size_t kMetadataSize = 32;
inline constexpr size_t kMaxSessionPayload = 1024;
inline constexpr size_t kMaxDataPayload = 32768;

bool IsSessionType(ProtocolType t);
bool IsDataType(ProtocolType t);

struct Metadata {
  ProtocolType type = ProtocolType::DataClientToServer;
  uint32_t timestamp = 0;  // minutes since the Unix epoch
  uint32_t sessionID = 0;
  uint32_t seq = 0;
  // Session metadata only.
  uint8_t statusCode = 0;
  // Data metadata only.
  uint32_t unackSeq = 0;
  uint16_t windowSize = 0;
  uint8_t fragment = 0;
  uint8_t prefixLen = 0;
  // Both.
  uint16_t payloadLen = 0;
  uint8_t suffixLen = 0;
};

std::array<uint8_t, kMetadataSize> EncodeMetadata(const Metadata& m);
// "unknown mieru protocol type %d"; "session payload of %d bytes is over 1024"; "data payload of
// %d bytes is over 32768".
Result<Metadata> DecodeMetadata(std::span<const uint8_t, kMetadataSize> b);

}  // namespace zelk::mieru
