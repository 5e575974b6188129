// KCP segments on the wire: a 24-byte little-endian header (conversation u32, command u8,
// fragment u8, window u16, timestamp u32, sequence number u32, next expected number u32,
// payload length u32) and the payload. One UDP payload holds any number of segments back to
// back; everything here comes from the network, so the reader checks every length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kernel/common/errors/error.h"

namespace zelk::kcp {

inline constexpr size_t kOverhead = 24;

enum Command : uint8_t { kPush = 81, kAck = 82, kWindowAsk = 83, kWindowTell = 84 };

struct SegmentHeader {
  uint32_t conv = 0;
  uint8_t cmd = 0;
  uint8_t frg = 0;
  uint16_t wnd = 0;
  uint32_t ts = 0;
  uint32_t sn = 0;
  uint32_t una = 0;
  uint32_t len = 0;
};

struct Segment {
  SegmentHeader header;
  std::span<const std::byte> payload;
};

// Reads the segments of one packet in order.
class SegmentReader {
 public:
  explicit SegmentReader(std::span<const std::byte> packet) : rest_(packet) {}
  // The next segment into out, or false at the end of the packet. Fails on a header
  // cut short, a payload longer than what is left, or an unknown command.
  Result<bool> Next(Segment& out);

 private:
  std::span<const std::byte> rest_;
};

// Writes the header into out (at least kOverhead bytes).
void EncodeHeader(const SegmentHeader& h, std::span<std::byte> out);

inline uint32_t LoadLe32(const std::byte* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t LoadLe16(const std::byte* p) { return uint16_t(uint16_t(p[0]) | uint16_t(p[1]) << 8); }
inline void StoreLe32(std::byte* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::byte(v >> (8 * i));
}
inline void StoreLe16(std::byte* p, uint16_t v) {
  p[0] = std::byte(v);
  p[1] = std::byte(v >> 8);
}

}  // namespace zelk::kcp
