// Forward error correction of a KCP session's packets. After the cipher header (when there is
// one) every packet carries a 6-byte FEC header, sequence id u32 LE and type u16 LE (0xf1 data,
// 0xf2 parity); a data packet then has its size u16 LE (counting itself) and the segments.
// Each run of `data` data packets is followed by `parity` parity packets computed over the
// data packets from their size field on, zero-padded to the longest; sequence ids count all
// packets, so id / (data + parity) names the group and id % (data + parity) the shard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "kernel/common/buf/buffer.h"
#include "kernel/transport/kcp/reed_solomon.h"

namespace zelk::kcp {

inline constexpr size_t kFecHeaderSize = 6;
inline constexpr size_t kFecHeaderSizePlus2 = 8;
inline constexpr uint16_t kFecTypeData = 0xf1;
inline constexpr uint16_t kFecTypeParity = 0xf2;

class FecEncoder {
 public:
  // header_offset: bytes in front of the FEC header (the cipher header); tail_room: free
  // bytes the parity packets keep behind them (the cipher trailer).
  FecEncoder(ReedSolomon rs, size_t header_offset, size_t tail_room);
  // Stamps a data packet (room for the FEC header and size at header_offset) and returns the
  // parity packets once its group is complete, each with header_offset bytes of room in front.
  std::vector<buf::Buffer> Encode(buf::Buffer& packet);

 private:
  ReedSolomon rs_;
  const size_t header_offset_;
  const size_t tail_room_;
  const uint32_t shard_size_;
  const uint32_t paws_;  // ids wrap here, at a whole number of groups
  uint32_t next_ = 0;
  std::vector<std::vector<std::byte>> cache_;
  int count_ = 0;
  size_t max_size_ = 0;
};

class FecDecoder {
 public:
  explicit FecDecoder(ReedSolomon rs);
  // Takes one FEC packet (from its FEC header on) and returns the data packets it lets the
  // group rebuild, each from its size field on. Malformed or stale shards are ignored.
  std::vector<std::vector<std::byte>> Decode(std::span<const std::byte> packet);

 private:
  struct Group {
    uint32_t base = 0;
    std::vector<std::vector<std::byte>> shards;
    int count = 0;
    bool done = false;
  };
  Group& Find(uint32_t base);

  ReedSolomon rs_;
  const uint32_t shard_size_;
  std::deque<Group> groups_;
};

}  // namespace zelk::kcp
