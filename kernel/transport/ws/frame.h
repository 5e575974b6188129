// RFC 6455 frame headers: the byte layout both sides read and write. Parsing works on the
// bytes at hand and says how many more it needs, so a reader can keep a partial header in its
// read-ahead across a timed-out read. Reserved bits and the masking rule are not enforced
// (peers of this transport do not agree on them); what cannot be carried is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "kernel/common/errors/error.h"

namespace zelk::ws {

enum Opcode : uint8_t {
  kOpContinuation = 0x0,
  kOpText = 0x1,
  kOpBinary = 0x2,
  kOpClose = 0x8,
  kOpPing = 0x9,
  kOpPong = 0xA,
};

// The side of a connection: a client masks what it sends, a server does not.
enum class Side : uint8_t { kServer = 1, kClient = 2 };

inline constexpr size_t kMaxFrameHeader = 14;
// Control frames carry at most this much (they are never fragmented).
inline constexpr size_t kMaxControlPayload = 125;

struct FrameHeader {
  bool fin = true;
  uint8_t opcode = kOpBinary;
  bool masked = false;
  uint32_t mask = 0;  // the key bytes as the header stores them, little-endian
  uint64_t length = 0;

  bool IsControl() const { return opcode >= kOpClose; }
};

// The header's size for a payload length, with or without a masking key.
size_t FrameHeaderSize(uint64_t length, bool masked);

struct ParsedHeader {
  FrameHeader header;
  size_t size = 0;  // bytes the header took
};
// A header from the front of `in`; the number of bytes needed in all when `in` is too short;
// an error for a length beyond 2^63 or a control frame over 125 bytes.
Result<std::variant<ParsedHeader, size_t>> ParseFrameHeader(std::span<const std::byte> in);

// Writes the header into the front of out (at least FrameHeaderSize bytes); returns its size.
size_t EncodeFrameHeader(std::span<std::byte> out, const FrameHeader& h);

// The error every framing fault is reported with: "websocket error: <what>".
Error FrameError(std::string_view what);

}  // namespace zelk::ws
