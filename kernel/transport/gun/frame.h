// The gun message: one gRPC message (a zero compression flag and a 32-bit big-endian length)
// holding one protobuf field 1 of bytes (the tag 0x0A and the payload length as a varint),
// then the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zelk::gun {

// Room a buffer handed to WriteBuffer keeps in front of its bytes for the message header.
inline constexpr size_t kFrontHeadroom = 16;
// The fixed part of the header: flag, message length, field tag.
inline constexpr size_t kFixedHeader = 6;
inline constexpr size_t kMaxVarint = 10;

// The request path of a service name: "/GunService/Tun" for none, "/<name>/Tun" for a plain
// name, the name itself when it begins with "/".
std::string ServicePath(std::string_view service_name);

// The header length for a payload of n bytes (6 plus the varint's length).
size_t FrameHeaderLen(uint64_t n);
// Writes that header into out (at least FrameHeaderLen(n) bytes); returns its length.
size_t PutFrameHeader(std::span<std::byte> out, uint64_t n);

// A varint at the front of p: its value and length, "need more bytes", or invalid (longer
// than 10 bytes or beyond 64 bits).
struct Varint {
  enum class Status { kOk, kNeedMore, kInvalid };
  Status status = Status::kNeedMore;
  uint64_t value = 0;
  size_t size = 0;
};
Varint ReadUVariant(std::span<const std::byte> p);

}  // namespace zelk::gun
