// The record header of VLESS encryption: a TLS 1.3 application-data header (0x17 0x03 0x03)
// whose length L covers the sealed payload and its 16-byte tag.
#pragma once

#include <cstddef>
#include <span>

#include "kernel/common/errors/error.h"

namespace zelk::vless::encryption {

inline constexpr size_t kHeaderSize = 5;
inline constexpr size_t kMaxPayload = 8192;
inline constexpr size_t kMinRecordLen = 17;
inline constexpr size_t kMaxRecordLen = 17000;
// Header, largest payload and tag: the one buffer a Write seals into.
inline constexpr size_t kWriteBufferSize = kHeaderSize + kMaxPayload + 16;

struct HeaderResult {
  size_t length = 0;  // L, also when the header is invalid
  bool valid = false;
};

// Reads L from h (at least 5 bytes); valid when the type and version match and 17 <= L <= 17000.
HeaderResult DecodeHeaderLength(std::span<const std::byte> h);
// The same, with the invalid-header error: "invalid header: [b0 b1 b2 b3 b4]".
Result<size_t> DecodeHeader(std::span<const std::byte> h);
bool IsInvalidHeader(const Error& e);

// Writes the header of a record with n payload bytes into h[0, 5).
void EncodeHeader(std::span<std::byte> h, size_t n);

}  // namespace zelk::vless::encryption
