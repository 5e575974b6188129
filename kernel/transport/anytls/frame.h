// The AnyTLS session's frames: command (1 byte), stream id (4), payload length (2), payload;
// big-endian. Stream id 0 carries the session's own frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zelk::anytls {

enum Command : uint8_t {
  kFiller = 0,
  kStreamOpen = 1,
  kStreamData = 2,
  kStreamClose = 3,
  kClientSettings = 4,
  kAlert = 5,
  kPaddingSchemeUpdate = 6,
  kStreamOpenResult = 7,
  kHeartbeatRequest = 8,
  kHeartbeatResponse = 9,
  kServerSettings = 10,
};

inline constexpr size_t kHeaderSize = 7;
inline constexpr size_t kMaxPayload = 65535;

struct RawHeader {
  std::array<std::byte, kHeaderSize> b{};
  uint8_t Cmd() const { return uint8_t(b[0]); }
  uint32_t StreamID() const {
    return uint32_t(uint8_t(b[1])) << 24 | uint32_t(uint8_t(b[2])) << 16 | uint32_t(uint8_t(b[3])) << 8 |
           uint32_t(uint8_t(b[4]));
  }
  uint16_t Length() const { return uint16_t(uint8_t(b[5]) << 8 | uint8_t(b[6])); }
};

// Appends one frame's header (the payload follows it).
inline void AppendHeader(std::vector<std::byte>& out, uint8_t cmd, uint32_t sid, uint16_t length) {
  const std::byte h[kHeaderSize] = {std::byte(cmd), std::byte(sid >> 24),   std::byte(sid >> 16), std::byte(sid >> 8),
                                    std::byte(sid), std::byte(length >> 8), std::byte(length)};
  out.insert(out.end(), h, h + kHeaderSize);
}

// Whether the receiver reads a payload after this command's header.
inline bool HasPayload(uint8_t cmd) {
  return cmd <= kServerSettings && cmd != kStreamOpen && cmd != kStreamClose && cmd != kHeartbeatRequest &&
         cmd != kHeartbeatResponse;
}

}  // namespace zelk::anytls
