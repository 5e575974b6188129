/*
 * Converts WebSocket frame headers between bytes and FrameHeader, leaving payload untouched and
 * keeping no state. Parser, encoder and size function share one rule for the length field: up to
 * 125 in the second byte, up to 65535 in two more bytes, beyond that in eight. Changing a bound in
 * one of them means changing the others.
 */
#include "kernel/transport/ws/frame.h"

#include <fmt/format.h>

namespace zelk::ws {

size_t FrameHeaderSize(uint64_t length, bool masked) {
  size_t n = 2;
  if (length > 0xFFFF) {
    n += 8;
  } else if (length > 125) {
    n += 2;
  }
  return masked ? n + 4 : n;
}

Error FrameError(std::string_view what) { return Error(fmt::format("websocket error: {}", what)); }

Result<std::variant<ParsedHeader, size_t>> ParseFrameHeader(std::span<const std::byte> in) {
  if (in.size() < 2) return size_t{2};
  auto b0 = std::to_integer<uint8_t>(in[0]);
  auto b1 = std::to_integer<uint8_t>(in[1]);
  ParsedHeader p;
  p.header.fin = (b0 & 0x80) != 0;
  p.header.opcode = b0 & 0x0F;
  p.header.masked = (b1 & 0x80) != 0;
  uint8_t code = b1 & 0x7F;
  size_t ext = code == 127 ? 8 : code == 126 ? 2 : 0;
  size_t need = 2 + ext + (p.header.masked ? 4 : 0);
  // The count is the total from the header's start, not what is missing: 0x82 0xFE asks for 8,
  // being 2 fixed, 2 of length and 4 of key.
  if (in.size() < need) return need;
  uint64_t length = code;
  if (ext > 0) {
    length = 0;
    for (size_t i = 0; i < ext; ++i) length = length << 8 | std::to_integer<uint8_t>(in[2 + i]);
    // The protocol requires the top bit of a 64-bit length to be zero.
    if (length >> 63) return Fail(FrameError("frame length out of range"));
  }
  p.header.length = length;
  if (p.header.masked) {
    uint32_t key = 0;
    // Unlike the big-endian length, key byte i goes to bits 8*i and up; the encoder writes it back
    // in that order.
    for (size_t i = 0; i < 4; ++i) key |= uint32_t{std::to_integer<uint8_t>(in[2 + ext + i])} << (8 * i);
    p.header.mask = key;
  }
  if (p.header.IsControl() && length > kMaxControlPayload) {
    return Fail(FrameError("control frame payload too long"));
  }
  p.size = need;
  return p;
}

size_t EncodeFrameHeader(std::span<std::byte> out, const FrameHeader& h) {
  size_t at = 0;
  out[at++] = std::byte(uint8_t((h.fin ? 0x80 : 0) | (h.opcode & 0x0F)));
  uint8_t maskBit = h.masked ? 0x80 : 0;
  if (h.length <= 125) {
    out[at++] = std::byte(uint8_t(maskBit | h.length));
  } else if (h.length <= 0xFFFF) {
    out[at++] = std::byte(uint8_t(maskBit | 126));
    out[at++] = std::byte(uint8_t(h.length >> 8));
    out[at++] = std::byte(uint8_t(h.length));
  } else {
    out[at++] = std::byte(uint8_t(maskBit | 127));
    for (int i = 7; i >= 0; --i) out[at++] = std::byte(uint8_t(h.length >> (8 * i)));
  }
  if (h.masked) {
    for (size_t i = 0; i < 4; ++i) out[at++] = std::byte(uint8_t(h.mask >> (8 * i)));
  }
  return at;
}

}  // namespace zelk::ws
