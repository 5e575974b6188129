/*
 * Reads and writes the little-endian segment header. The reader walks a packet one segment per
 * call, returning false at its end and an error on a malformed segment.
 */
#include "kernel/transport/kcp/segment.h"

namespace zelk::kcp {

Result<bool> SegmentReader::Next(Segment& out) {
  if (rest_.empty()) return false;
  if (rest_.size() < kOverhead) return Failf("kcp: segment header of {} bytes", rest_.size());
  const std::byte* p = rest_.data();
  SegmentHeader& h = out.header;
  h.conv = LoadLe32(p);
  h.cmd = uint8_t(p[4]);
  h.frg = uint8_t(p[5]);
  h.wnd = LoadLe16(p + 6);
  h.ts = LoadLe32(p + 8);
  h.sn = LoadLe32(p + 12);
  h.una = LoadLe32(p + 16);
  h.len = LoadLe32(p + 20);
  if (h.cmd < kPush || h.cmd > kWindowTell) return Failf("kcp: unknown command {}", h.cmd);
  // The size check above keeps this subtraction from wrapping.
  if (h.len > rest_.size() - kOverhead)
    return Failf("kcp: segment of {} bytes with {} left", h.len, rest_.size() - kOverhead);
  // A view into the packet, not a copy, so it is valid only while the packet's bytes are.
  out.payload = rest_.subspan(kOverhead, h.len);
  rest_ = rest_.subspan(kOverhead + h.len);
  return true;
}

// Writes 24 bytes without checking the size of out.
void EncodeHeader(const SegmentHeader& h, std::span<std::byte> out) {
  std::byte* p = out.data();
  StoreLe32(p, h.conv);
  p[4] = std::byte(h.cmd);
  p[5] = std::byte(h.frg);
  StoreLe16(p + 6, h.wnd);
  StoreLe32(p + 8, h.ts);
  StoreLe32(p + 12, h.sn);
  StoreLe32(p + 16, h.una);
  StoreLe32(p + 20, h.len);
}

}  // namespace zelk::kcp
