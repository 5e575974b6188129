/*
 * Converts frame headers between their wire bytes and FrameHeader, with the byte order following
 * the framing: little-endian for smux, big-endian for yamux and sudoku. HeaderSize gives the byte
 * count that ParseHeader insists on, and PayloadLength then tells how many bytes follow a parsed
 * header. EncodeHeader is the reverse and checks nothing, so its caller brings a valid header and
 * enough room. No state is kept between calls.
 */
#include "kernel/transport/mux/frame.h"

#include <fmt/format.h>

namespace zelk::mux {
namespace {

uint32_t Le32(const std::byte* p) {
  // Each byte widens to uint32_t before its shift, so a top byte of 0x80 or more does not reach a
  // signed int's sign bit.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t Be32(const std::byte* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
void PutLe32(std::byte* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::byte(v >> (8 * i));
}
void PutBe32(std::byte* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::byte(v >> (8 * (3 - i)));
}

}  // namespace

uint32_t FrameHeader::PayloadLength(Framing f) const {
  if (f == Framing::kSudoku) return length;
  // A length on SYN, FIN or NOP is ignored: no payload is read after them.
  if (f == Framing::kSmux) return type == smux::kPsh || type == smux::kUpd ? length : 0;
  return type == yamux::kData ? length : 0;
}

size_t HeaderSize(Framing f) {
  switch (f) {
    case Framing::kSmux:
      return kSmuxHeaderSize;
    case Framing::kSudoku:
      return kSudokuHeaderSize;
    default:
      return kYamuxHeaderSize;
  }
}

Result<FrameHeader> ParseHeader(Framing f, std::span<const std::byte> in, uint8_t smux_version) {
  // The exact match keeps the fixed offsets below in range.
  if (in.size() != HeaderSize(f)) return Failf("mux: header of {} bytes", in.size());
  FrameHeader h;
  if (f == Framing::kSudoku) {
    h.type = uint8_t(in[0]);
    h.stream = Be32(in.data() + 1);
    h.length = Be32(in.data() + 5);
    if (h.length > sudokumux::kMaxPayload) return Failf("invalid mux frame length: {}", h.length);
    if (h.type < sudokumux::kOpen || h.type > sudokumux::kReset) return Failf("unknown mux frame type: {}", h.type);
    return h;
  }
  auto version = uint8_t(in[0]);
  h.type = uint8_t(in[1]);
  if (f == Framing::kSmux) {
    if (version != smux_version) return Failf("smux: invalid protocol version {}", version);
    // Version 1 ends at NOP (3), so an UPD (4) fails there and passes with version 2.
    uint8_t last = smux_version >= smux::kVersion2 ? smux::kUpd : smux::kNop;
    if (h.type > last) return Failf("smux: invalid command {}", h.type);
    h.length = uint32_t(in[2]) | uint32_t(in[3]) << 8;
    // The peer reads exactly the update's 8 bytes whatever the length says; a frame that says
    // otherwise would put the two ends out of step.
    if (h.type == smux::kUpd && h.length != smux::kUpdPayload)
      return Failf("smux: window update of {} bytes", h.length);
    h.stream = Le32(in.data() + 4);
  } else {
    if (version != yamux::kVersion) return Failf("yamux: invalid protocol version {}", version);
    if (h.type > yamux::kGoAway) return Failf("yamux: invalid message type {}", h.type);
    h.flags = uint16_t(uint16_t(in[2]) << 8 | uint16_t(in[3]));
    h.stream = Be32(in.data() + 4);
    h.length = Be32(in.data() + 8);
  }
  // Tests the payload, not the raw length: a yamux window update of 1,000,000 passes because no
  // bytes follow it, while a data frame of that length fails.
  if (h.PayloadLength(f) > kMaxAcceptedPayload) return Failf("mux: frame payload of {} bytes too large", h.length);
  return h;
}

size_t EncodeHeader(Framing f, const FrameHeader& h, std::span<std::byte> out, uint8_t smux_version) {
  if (f == Framing::kSudoku) {
    out[0] = std::byte(h.type);
    PutBe32(out.data() + 1, h.stream);
    PutBe32(out.data() + 5, h.length);
    return kSudokuHeaderSize;
  }
  if (f == Framing::kSmux) {
    out[0] = std::byte(smux_version);
    out[1] = std::byte(h.type);
    // Two bytes hold the length, so it must not exceed 65,535; 0x1234 goes out as 34 12.
    out[2] = std::byte(h.length);
    out[3] = std::byte(h.length >> 8);
    PutLe32(out.data() + 4, h.stream);
    return kSmuxHeaderSize;
  }
  out[0] = std::byte(yamux::kVersion);
  out[1] = std::byte(h.type);
  out[2] = std::byte(h.flags >> 8);
  out[3] = std::byte(h.flags);
  PutBe32(out.data() + 4, h.stream);
  PutBe32(out.data() + 8, h.length);
  return kYamuxHeaderSize;
}

}  // namespace zelk::mux
