/*
 * Cuts a datagram into padded frames and puts such frames back together. GeckoSplit writes the
 * header that ParseGeckoFrame reads, and the parsed frame goes to GeckoReassembler::Feed, which
 * returns the datagram once its last chunk arrives, in whatever order they came. Feed indexes by
 * the frame's index unchecked, so it relies on the range check in ParseGeckoFrame.
 */
#include "kernel/transport/hysteria2/gecko.h"

#include <algorithm>

#include "kernel/common/utils/random.h"

namespace zelk::hysteria2 {

Result<GeckoSizes> NewGeckoSizes(size_t min, size_t max) {
  GeckoSizes s;
  if (min != 0) s.min = min;
  if (max != 0) s.max = max;
  // Checked after the defaults are in: a min of 1500 with max left at 0 fails against the default
  // 1200.
  if (s.min == 0 || s.max < s.min || s.max > kGeckoMaxPacketSize) {
    return Fail(Error("gecko: invalid packet size range"));
  }
  return s;
}

std::vector<std::vector<uint8_t>> GeckoSplit(std::span<const uint8_t> datagram, uint8_t message_id,
                                             const GeckoSizes& sizes) {
  const size_t room = sizes.max > kGeckoHeaderSize ? sizes.max - kGeckoHeaderSize : 1;
  // Rounds up: 1200 bytes at a max of 1200 leave room for 1195 per frame, so two chunks of 600,
  // each frame padded to between 605 and 1200 bytes.
  size_t n = std::clamp((datagram.size() + room - 1) / room, kGeckoMinChunks, kGeckoMaxChunks);
  std::vector<std::vector<uint8_t>> out;
  out.reserve(n);
  const size_t base = datagram.size() / n, extra = datagram.size() % n;
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    // The first `extra` chunks take one byte more, so the lengths add up to the whole datagram.
    const size_t len = base + (i < extra ? 1 : 0);
    const size_t bare = kGeckoHeaderSize + len;
    size_t target = bare;
    if (bare < sizes.max) {
      const size_t lo = std::max(sizes.min, bare);
      target = lo + utils::RandomBelow(static_cast<uint32_t>(sizes.max - lo + 1));
    }
    const size_t pad = std::min<size_t>(target - bare, 0xffff);
    std::vector<uint8_t> f(kGeckoHeaderSize + pad + len);
    f[0] = kGeckoFlags;
    f[1] = message_id;
    // Chunk 1 of 3 becomes 0x13; both numbers fit a nibble since n is at most 8.
    f[2] = static_cast<uint8_t>(i << 4 | n);
    f[3] = static_cast<uint8_t>(pad >> 8);
    f[4] = static_cast<uint8_t>(pad);
    if (pad) utils::RandomBytes(f.data() + kGeckoHeaderSize, pad);
    std::copy_n(datagram.begin() + static_cast<std::ptrdiff_t>(at), len,
                f.begin() + static_cast<std::ptrdiff_t>(kGeckoHeaderSize + pad));
    at += len;
    out.push_back(std::move(f));
  }
  return out;
}

Result<GeckoFrame> ParseGeckoFrame(std::span<const uint8_t> d) {
  if (d.size() < kGeckoHeaderSize) return Fail(Error("gecko: frame too short"));
  if (d[0] != kGeckoFlags) return Failf("gecko: invalid flags {:#x}", d[0]);
  GeckoFrame f;
  f.message_id = d[1];
  f.index = d[2] >> 4;
  f.total = d[2] & 0x0f;
  if (f.total < kGeckoMinChunks || f.total > kGeckoMaxChunks || f.index >= f.total) {
    return Failf("gecko: invalid chunk {}/{}", f.index, f.total);
  }
  const size_t pad = size_t(d[3]) << 8 | d[4];
  if (d.size() - kGeckoHeaderSize < pad) return Fail(Error("gecko: padding beyond the frame"));
  f.chunk = d.subspan(kGeckoHeaderSize + pad);
  return f;
}

std::optional<std::vector<uint8_t>> GeckoReassembler::Feed(const std::string& source, const GeckoFrame& frame,
                                                           Clock::time_point now) {
  // Expiry runs before the lookup, so a reused message ID can't join a stale message.
  std::erase_if(pending_, [&](const Message& m) { return now - m.started > kTimeToLive; });
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const Message& m) { return m.id == frame.message_id && m.source == source; });
  if (it != pending_.end() && it->total != frame.total) return std::nullopt;
  if (it == pending_.end()) {
    // `started` is not renewed by later chunks, so the front stays the oldest.
    if (pending_.size() >= kMaxMessages) pending_.erase(pending_.begin());
    pending_.push_back(Message{source, frame.message_id, frame.total, 0, now,
                               std::vector<std::optional<std::vector<uint8_t>>>(frame.total)});
    it = pending_.end() - 1;
  }
  auto& slot = it->chunks[frame.index];
  if (slot) return std::nullopt;
  // Copied, because the frame's chunk only points into the received datagram.
  slot.emplace(frame.chunk.begin(), frame.chunk.end());
  if (++it->received < it->total) return std::nullopt;
  std::vector<uint8_t> whole;
  // Only newly filled slots are counted, so here each one holds a chunk and can be dereferenced.
  for (auto& c : it->chunks) whole.insert(whole.end(), c->begin(), c->end());
  pending_.erase(it);
  return whole;
}

}  // namespace zelk::hysteria2
