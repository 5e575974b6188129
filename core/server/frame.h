// IPC frames, the same in both directions: a 4-byte little-endian payload length, then one
// JSON document of at most 64 MiB (67,108,864 bytes, the limit itself included).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/common/netio/conn.h"

namespace zelk::core {

inline constexpr uint32_t kMaxFrameSize = 67108864;
// The most of a payload that one read waits for.
inline constexpr size_t kFrameReadStep = 64 * 1024;
// The largest payload that goes out in one write with its header, copied behind it.
inline constexpr size_t kFrameJoinLimit = 16 * 1024;

// The payload of the next frame. A stream that ends before the first byte of the header or
// of the payload is a plain end of stream (ErrEOF); ending inside either is ErrUnexpectedEOF.
// A length above the limit fails with "IPC frame exceeds 67108864 bytes" and reads no more.
netio::Task<Result<std::string>> ReadFrame(netio::Conn& conn);

// Writes the header and the payload through `write_some` semantics of the connection and
// reports how many bytes went out (header included) together with the error, if any.
struct WriteOutcome {
  size_t written = 0;
  std::optional<Error> error;
};
// Writes one frame. On a timeout after the frame's first byte, the write deadline is renewed
// (now + 10 s) and the write goes on, so a slow reader never cuts a frame in two.
netio::Task<WriteOutcome> WriteFrame(netio::Conn& conn, std::string_view payload);

Error FrameTooLarge();
std::string EncodeFrameHeader(uint32_t length);

}  // namespace zelk::core
