// Gecko: QUIC long-header datagrams (the handshake) are cut into 2 to 8 chunks, each sent as
// a frame of its own: flags 0x80, message ID, index/total (high/low nibble), a big-endian
// 16-bit padding length, random padding, the chunk. Short-header datagrams pass unchanged.
// The receiver reassembles the chunks of a message per source and message ID. Every datagram
// is then Salamander-obfuscated (obfs_conn.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::hysteria2 {

inline constexpr uint8_t kGeckoFlags = 0x80;
inline constexpr size_t kGeckoHeaderSize = 5;
inline constexpr size_t kGeckoMinChunks = 2, kGeckoMaxChunks = 8;
// The packet sizes a user may set; zero sizes take the defaults.
inline constexpr size_t kGeckoDefaultMinPacketSize = 512, kGeckoDefaultMaxPacketSize = 1200;
inline constexpr size_t kGeckoMaxPacketSize = 2048;

struct GeckoSizes {
  size_t min = kGeckoDefaultMinPacketSize;
  size_t max = kGeckoDefaultMaxPacketSize;
};
// The sizes with defaults applied; "gecko: invalid packet size range" unless
// 0 < min <= max <= 2048.
Result<GeckoSizes> NewGeckoSizes(size_t min, size_t max);

// True for a datagram Gecko leaves alone (its first byte's high bit clear).
inline bool GeckoPassesThrough(std::span<const uint8_t> datagram) {
  return datagram.empty() || (datagram[0] & 0x80) == 0;
}

// The frames of one long-header datagram. How the sizes map to the cut is our choice (the
// protocol leaves it to the sender): the fewest chunks, at least two, whose frames fit
// `max`; then each frame is padded to a size drawn uniformly between the larger of `min` and
// its unpadded size, and `max`. A datagram too long for eight frames of `max` is cut into
// eight larger ones.
std::vector<std::vector<uint8_t>> GeckoSplit(std::span<const uint8_t> datagram, uint8_t message_id,
                                             const GeckoSizes& sizes);

struct GeckoFrame {
  uint8_t message_id = 0;
  uint8_t index = 0;
  uint8_t total = 0;
  std::span<const uint8_t> chunk;  // inside the parsed datagram
};
// Fails for a frame that is cut short, whose flags are not 0x80, or whose index/total are
// out of range.
Result<GeckoFrame> ParseGeckoFrame(std::span<const uint8_t> datagram);

// Collects chunks until a message is whole. Bounded: at most kMaxMessages messages in
// progress (the oldest dropped first), each for at most kTimeToLive; duplicates and chunks
// whose total disagrees with their message are dropped.
class GeckoReassembler {
 public:
  static constexpr size_t kMaxMessages = 64;
  static constexpr std::chrono::seconds kTimeToLive{5};
  using Clock = std::chrono::steady_clock;

  // `source` tells peers apart (the datagram's source address as text).
  std::optional<std::vector<uint8_t>> Feed(const std::string& source, const GeckoFrame& frame,
                                           Clock::time_point now = Clock::now());
  size_t Pending() const { return pending_.size(); }

 private:
  struct Message {
    std::string source;
    uint8_t id = 0;
    uint8_t total = 0;
    uint8_t received = 0;
    Clock::time_point started;
    std::vector<std::optional<std::vector<uint8_t>>> chunks;
  };
  std::vector<Message> pending_;  // oldest first
};

}  // namespace zelk::hysteria2
