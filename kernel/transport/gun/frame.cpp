/*
 * Turns service names into request paths, and writes and parses the lengths in a gun message.
 * PutFrameHeader lays out the whole header, with FrameHeaderLen giving its size, while
 * ReadUVariant expects its input to start at the varint, after the six fixed bytes.
 */
#include "kernel/transport/gun/frame.h"

namespace zelk::gun {

std::string ServicePath(std::string_view service_name) {
  if (service_name.empty()) service_name = "GunService";
  if (service_name.starts_with('/')) return std::string(service_name);
  return "/" + std::string(service_name) + "/Tun";
}

size_t FrameHeaderLen(uint64_t n) {
  size_t k = 1;
  // One byte for each started group of 7 bits: 127 takes one, 128 takes two.
  while (n >= 0x80) {
    n >>= 7;
    ++k;
  }
  return kFixedHeader + k;
}

size_t PutFrameHeader(std::span<std::byte> out, uint64_t n) {
  size_t len = FrameHeaderLen(n);
  // The five gRPC prefix bytes are not part of the length they carry: for n = 200 the header is 8
  // bytes and the message 3 + 200 = 203.
  uint64_t message = (len - 5) + n;  // tag, varint, payload
  out[0] = std::byte{0};
  for (int i = 0; i < 4; ++i) out[1 + i] = std::byte(uint8_t(message >> (8 * (3 - i))));
  out[5] = std::byte{0x0A};
  size_t i = kFixedHeader;
  while (n >= 0x80) {
    out[i++] = std::byte(uint8_t(n) | 0x80);
    n >>= 7;
  }
  out[i++] = std::byte(uint8_t(n));
  return len;
}

Varint ReadUVariant(std::span<const std::byte> p) {
  uint64_t value = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    if (i == kMaxVarint) return {Varint::Status::kInvalid};
    auto b = uint8_t(p[i]);
    // The tenth byte may only carry the 64th bit.
    if (i == kMaxVarint - 1 && b > 1) return {Varint::Status::kInvalid};
    // The lowest group comes first; the shift is at most 63, for the tenth byte.
    value |= uint64_t(b & 0x7f) << (7 * i);
    if (b < 0x80) return {Varint::Status::kOk, value, i + 1};
  }
  if (p.size() >= kMaxVarint) return {Varint::Status::kInvalid};
  return {Varint::Status::kNeedMore};
}

}  // namespace zelk::gun
