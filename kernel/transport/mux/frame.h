// Frame headers of the two byte-stream framings a session speaks. Both are read from outside
// input: a parse either yields a header or names what is wrong with it, never more.
//   smux (version 1): version u8 = 1, command u8 (SYN 0, FIN 1, PSH 2, NOP 3), length u16 LE,
//                     stream id u32 LE; PSH carries `length` payload bytes. Version 2 adds
//                     UPD 4 (per-stream window): an 8-byte payload, consumed u32 LE and
//                     window u32 LE.
//   yamux:            version u8 = 0, type u8 (data 0, window update 1, ping 2, go away 3),
//                     flags u16 BE (SYN 1, ACK 2, FIN 4, RST 8), stream id u32 BE, length u32 BE;
//                     only data frames carry payload, the other types carry a value in length.
//   sudoku:           type u8 (open 1, data 2, close 3, reset 4), stream id u32 BE, length u32
//                     BE (at most 262,144), then the payload: the opener's payload, stream
//                     bytes, nothing, or the reset's reason text. No flow control: each stream
//                     takes up to 4 MiB unread before it is reset; an empty data frame of
//                     stream 0 is the keep-alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kernel/common/errors/error.h"

namespace zelk::mux {

enum class Framing : uint8_t { kSmux = 0, kYamux = 1, kSudoku = 2 };

inline constexpr size_t kSmuxHeaderSize = 8;
inline constexpr size_t kYamuxHeaderSize = 12;
inline constexpr size_t kSudokuHeaderSize = 9;
inline constexpr size_t kMaxHeaderSize = kYamuxHeaderSize;
// Largest payload a session writes in one frame (smux's length field ends at 65,535).
inline constexpr uint32_t kMaxFramePayload = 32 * 1024;
// Largest payload a session accepts in one frame.
inline constexpr uint32_t kMaxAcceptedPayload = 256 * 1024;

namespace smux {
enum Command : uint8_t { kSyn = 0, kFin = 1, kPsh = 2, kNop = 3, kUpd = 4 };
inline constexpr uint8_t kVersion = 1;
inline constexpr uint8_t kVersion2 = 2;
inline constexpr uint32_t kUpdPayload = 8;
// What a version 2 stream may send before the peer's first window update.
inline constexpr uint32_t kInitialPeerWindow = 256 * 1024;
}  // namespace smux

namespace yamux {
enum Type : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum Flag : uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };
inline constexpr uint8_t kVersion = 0;
inline constexpr uint32_t kInitialWindow = 256 * 1024;
}  // namespace yamux

namespace sudokumux {
enum Type : uint8_t { kOpen = 1, kData = 2, kClose = 3, kReset = 4 };
inline constexpr uint32_t kMaxPayload = 256 * 1024;
// Received and unread bytes one stream holds before it is reset.
inline constexpr size_t kStreamBuffer = 4 << 20;
}  // namespace sudokumux

struct FrameHeader {
  uint8_t type = 0;    // smux command or yamux type
  uint16_t flags = 0;  // yamux only
  uint32_t stream = 0;
  uint32_t length = 0;
  // Payload bytes that follow the header.
  uint32_t PayloadLength(Framing f) const;
};

size_t HeaderSize(Framing f);
// Parses exactly HeaderSize(f) bytes. Fails on a version other than smux_version (smux) or
// yamux's, an unknown command or type, and on a payload above kMaxAcceptedPayload.
Result<FrameHeader> ParseHeader(Framing f, std::span<const std::byte> in, uint8_t smux_version = smux::kVersion);
// Writes HeaderSize(f) bytes into out; returns that count.
size_t EncodeHeader(Framing f, const FrameHeader& h, std::span<std::byte> out, uint8_t smux_version = smux::kVersion);

}  // namespace zelk::mux
