// The three segment kinds of an mKCP conversation and their wire forms (big-endian). Every
// segment starts with the conversation number, the command byte and the option byte (1 while
// the sender drains its side, else 0). A datagram carries one or more segments back to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "kernel/common/buf/buffer.h"

namespace zelk::mkcp {

enum Command : uint8_t {
  kCommandAck = 0,
  kCommandData = 1,
  kCommandClose = 2,
  kCommandPing = 3,
};

inline constexpr uint8_t kOptionDraining = 1;

// Stream bytes, 18 + n bytes on the wire. `timeout` and `transmit` stay with the sender.
struct DataSegment {
  static constexpr size_t kFixedSize = 18;
  uint16_t conv = 0;
  uint8_t option = 0;
  uint32_t timestamp = 0;
  uint32_t number = 0;
  uint32_t sendingNext = 0;
  buf::Buffer payload;  // null for an empty payload
  uint32_t timeout = 0;
  uint32_t transmit = 0;
};

// Acknowledged numbers, 17 + 4k bytes.
struct AckSegment {
  static constexpr size_t kFixedSize = 17;
  static constexpr size_t kMaxNumbers = 128;  // what a sender puts in one
  uint16_t conv = 0;
  uint8_t option = 0;
  uint32_t receivingWindow = 0;
  uint32_t receivingNext = 0;
  uint32_t timestamp = 0;
  std::vector<uint32_t> numbers;
};

// Close and ping commands (and any unknown command), 16 bytes.
struct CmdOnlySegment {
  static constexpr size_t kSize = 16;
  uint16_t conv = 0;
  uint8_t cmd = 0;
  uint8_t option = 0;
  uint32_t sendingNext = 0;
  uint32_t receivingNext = 0;
  uint32_t peerRTO = 0;
};

using Segment = std::variant<DataSegment, AckSegment, CmdOnlySegment>;

size_t ByteSize(const DataSegment& s);
size_t ByteSize(const AckSegment& s);
size_t ByteSize(const CmdOnlySegment& s);
size_t ByteSize(const Segment& s);
uint8_t CommandOf(const Segment& s);
uint16_t Conversation(const Segment& s);
// Writes the wire form into out, which holds exactly ByteSize(s) bytes.
void Serialize(const DataSegment& s, std::span<std::byte> out);
void Serialize(const AckSegment& s, std::span<std::byte> out);
void Serialize(const CmdOnlySegment& s, std::span<std::byte> out);
void Serialize(const Segment& s, std::span<std::byte> out);

// One segment from the front of `in` and the bytes it used, or nothing when the front does
// not hold a whole segment. A data segment's payload is copied out.
std::optional<std::pair<Segment, size_t>> ReadSegment(std::span<const std::byte> in);

}  // namespace zelk::mkcp
