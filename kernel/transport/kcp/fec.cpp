/*
 * Adds parity packets to groups of data packets and rebuilds lost data packets from them. The
 * encoder stamps each packet, keeps a copy, and computes the parity when the group is full. The
 * decoder collects shards by group until there are as many as data shards, then makes a single
 * attempt to rebuild. Both sides need the same shard counts, because group and position come from
 * the sequence id alone.
 */
#include "kernel/transport/kcp/fec.h"

#include <algorithm>

#include "kernel/transport/kcp/segment.h"

namespace zelk::kcp {
namespace {

// Groups kept open for late shards; older ones are forgotten.
constexpr size_t kOpenGroups = 16;

}  // namespace

// The wrap point is the largest multiple of the group size that fits. With 4 + 2 shards it is
// 4294967292, so the id after 4294967291 is 0, again the first shard of a group.
FecEncoder::FecEncoder(ReedSolomon rs, size_t header_offset, size_t tail_room)
    : rs_(std::move(rs)),
      header_offset_(header_offset),
      tail_room_(tail_room),
      shard_size_(uint32_t(rs_.DataShards() + rs_.ParityShards())),
      paws_(0xffffffffu / shard_size_ * shard_size_),
      cache_(size_t(rs_.DataShards())) {}

std::vector<buf::Buffer> FecEncoder::Encode(buf::Buffer& packet) {
  std::byte* h = packet.Bytes().data() + header_offset_;
  StoreLe32(h, next_);
  StoreLe16(h + 4, kFecTypeData);
  next_ = (next_ + 1) % paws_;
  size_t payload_offset = header_offset_ + kFecHeaderSize;
  auto payload = packet.Bytes().subspan(payload_offset);
  StoreLe16(payload.data(), uint16_t(payload.size()));
  // The copy starts at the size field, so a rebuilt shard carries its own length and the padding
  // can be told from the data.
  auto& shard = cache_[size_t(count_)];
  shard.assign(payload.begin(), payload.end());
  max_size_ = std::max(max_size_, payload.size());
  if (++count_ < rs_.DataShards()) return {};

  // Reed-Solomon works across shards of equal length.
  for (auto& s : cache_) s.resize(max_size_, std::byte{0});
  std::vector<std::span<const std::byte>> data(cache_.begin(), cache_.end());
  std::vector<buf::Buffer> parity(size_t(rs_.ParityShards()));
  std::vector<std::span<std::byte>> out;
  for (auto& p : parity) {
    p = buf::Buffer::New(payload_offset + max_size_ + tail_room_);
    (void)p.Extend(payload_offset + max_size_);
    std::byte* ph = p.Bytes().data() + header_offset_;
    StoreLe32(ph, next_);
    StoreLe16(ph + 4, kFecTypeParity);
    next_ = (next_ + 1) % paws_;
    out.push_back(p.Bytes().subspan(payload_offset));
  }
  rs_.Encode(data, out);
  count_ = 0;
  max_size_ = 0;
  return parity;
}

FecDecoder::FecDecoder(ReedSolomon rs)
    : rs_(std::move(rs)), shard_size_(uint32_t(rs_.DataShards() + rs_.ParityShards())) {}

// Returns the group, creating it if needed. At the limit the group created first is dropped,
// whatever its base.
FecDecoder::Group& FecDecoder::Find(uint32_t base) {
  for (auto& g : groups_)
    if (g.base == base) return g;
  if (groups_.size() >= kOpenGroups) groups_.pop_front();
  Group g;
  g.base = base;
  g.shards.resize(shard_size_);
  groups_.push_back(std::move(g));
  return groups_.back();
}

std::vector<std::vector<std::byte>> FecDecoder::Decode(std::span<const std::byte> packet) {
  if (packet.size() < kFecHeaderSizePlus2) return {};
  uint32_t seq = LoadLe32(packet.data());
  uint16_t type = LoadLe16(packet.data() + 4);
  uint32_t index = seq % shard_size_;
  bool is_data = int(index) < rs_.DataShards();
  // The type must agree with the position: with 4 + 2 shards, 0 to 3 are data and 4 to 5 parity.
  if ((type == kFecTypeData) != is_data || (type != kFecTypeData && type != kFecTypeParity)) return {};
  Group& g = Find(seq - index);
  auto& slot = g.shards[index];
  // An empty slot means not received. A stored body has at least 2 bytes, so duplicates are caught
  // here and not counted twice.
  if (g.done || !slot.empty()) return {};
  auto body = packet.subspan(kFecHeaderSize);
  slot.assign(body.begin(), body.end());
  if (++g.count < rs_.DataShards()) return {};

  // Enough shards: rebuild what is missing, once, with the data shards padded to the parity
  // length (their length before padding).
  g.done = true;
  size_t len = 0;
  bool missing = false;
  for (uint32_t i = 0; i < shard_size_; ++i) {
    if (int(i) < rs_.DataShards()) {
      missing |= g.shards[i].empty();
    } else if (!g.shards[i].empty()) {
      // SIZE_MAX marks parity shards of differing lengths, which rules out rebuilding.
      if (len != 0 && g.shards[i].size() != len) len = SIZE_MAX;
      if (len == 0) len = g.shards[i].size();
    }
  }
  std::vector<std::vector<std::byte>> rebuilt;
  if (missing && len != 0 && len != SIZE_MAX) {
    std::vector<std::span<const std::byte>> spans(shard_size_);
    bool fits = true;
    for (uint32_t i = 0; i < shard_size_; ++i) {
      auto& s = g.shards[i];
      if (s.empty()) continue;
      // No data shard can be longer than its group's parity, and the resize would cut it off.
      if (s.size() > len) fits = false;
      s.resize(len, std::byte{0});
      spans[i] = s;
    }
    if (fits) rs_.ReconstructData(spans, rebuilt);
  }
  // Frees the shards but keeps the group, whose done flag turns late shards away.
  g.shards.assign(shard_size_, {});
  return rebuilt;
}

}  // namespace zelk::kcp
