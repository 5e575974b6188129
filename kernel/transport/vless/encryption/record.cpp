/*
 * Converts between a payload size and the five header bytes of a record, and reports bad headers
 * as an error that callers recognise by its text prefix.
 */
#include "kernel/transport/vless/encryption/record.h"

#include <fmt/format.h>

namespace zelk::vless::encryption {

namespace {
constexpr std::string_view kInvalidHeader = "invalid header: ";
}

HeaderResult DecodeHeaderLength(std::span<const std::byte> h) {
  HeaderResult r;
  // On a mismatch length stays 0, which the range check below then rejects.
  if (h[0] == std::byte{0x17} && h[1] == std::byte{0x03} && h[2] == std::byte{0x03}) {
    r.length = size_t(uint8_t(h[3])) << 8 | uint8_t(h[4]);
  }
  r.valid = r.length >= kMinRecordLen && r.length <= kMaxRecordLen;
  return r;
}

Result<size_t> DecodeHeader(std::span<const std::byte> h) {
  auto r = DecodeHeaderLength(h);
  if (r.valid) return r.length;
  return Fail(Error(fmt::format("{}[{} {} {} {} {}]", kInvalidHeader, uint8_t(h[0]), uint8_t(h[1]), uint8_t(h[2]),
                                uint8_t(h[3]), uint8_t(h[4]))));
}

bool IsInvalidHeader(const Error& e) { return e.Message().starts_with(kInvalidHeader); }

void EncodeHeader(std::span<std::byte> h, size_t n) {
  // The 16 is the tag: n = 8192 gives 8208, bytes 0x20 0x10.
  size_t l = n + 16;
  h[0] = std::byte{0x17};
  h[1] = std::byte{0x03};
  h[2] = std::byte{0x03};
  h[3] = std::byte(l >> 8);
  h[4] = std::byte(l);
}

}  // namespace zelk::vless::encryption
