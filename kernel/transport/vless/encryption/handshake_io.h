// Small pieces both handshakes use: 2-byte big-endian lengths, byte joins, and sending a hello
// in the pieces and pauses of a padding draw.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <vector>

#include "kernel/common/netio/conn.h"
#include "kernel/transport/vless/encryption/padding.h"

namespace zelk::vless::encryption {

inline void PutLength(std::byte* p, size_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v);
}
inline size_t GetLength(const std::byte* p) { return size_t(uint8_t(p[0])) << 8 | uint8_t(p[1]); }

inline std::span<const uint8_t> U8(std::span<const std::byte> s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::vector<std::byte> Concat(std::span<const std::byte> a, std::span<const std::byte> b);

netio::Task<void> SleepFor(std::chrono::milliseconds d);

// Writes msg in the drawn pieces: the first grows by `head` (the fixed part of the hello),
// each piece of a length above 0 is one write, and the drawn pause follows the piece of its
// index. Whatever the pieces leave over goes out last.
netio::Task<Result<void>> WritePieces(netio::Conn& conn, std::span<const std::byte> msg, size_t head,
                                      const PaddingDraw& pad);

}  // namespace zelk::vless::encryption
