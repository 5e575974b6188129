#include "kernel/transport/quic/stream/recv_buffer.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace zelk::quic::stream {

using wire::TransportErrorCode;

wire::WireResult<> RecvBuffer::Push(uint64_t offset, wire::ByteView data, bool fin, uint64_t limit,
                                    TransportErrorCode over_limit) {
  const uint64_t end = offset + data.size();
  if (end > limit) return wire::WireFail(over_limit, "data beyond the flow-control limit");
  if (final_size_ && (end > *final_size_ || (fin && end != *final_size_))) {
    return wire::WireFail(TransportErrorCode::kFinalSizeError, "data beyond the final size");
  }
  if (fin) {
    if (end < highest_) return wire::WireFail(TransportErrorCode::kFinalSizeError, "final size below received data");
    final_size_ = end;
  }
  highest_ = std::max(highest_, end);
  // Keep only the bytes not already read or held.
  uint64_t at = std::max(offset, read_offset_);
  while (at < end) {
    auto next = segments_.lower_bound(at);
    if (next != segments_.begin()) {
      auto prev = std::prev(next);
      const uint64_t prev_end = prev->first + prev->second.size();
      if (prev_end > at) {
        at = prev_end;
        continue;
      }
    }
    uint64_t stop = end;
    if (next != segments_.end()) {
      if (next->first == at) {
        at = next->first + next->second.size();
        continue;
      }
      stop = std::min(stop, next->first);
    }
    const auto* from = data.data() + (at - offset);
    segments_.emplace(at, wire::Bytes(from, from + (stop - at)));
    at = stop;
  }
  return {};
}

size_t RecvBuffer::Readable() const {
  size_t n = 0;
  uint64_t at = read_offset_;
  for (const auto& [off, bytes] : segments_) {
    if (off != at) break;
    n += bytes.size();
    at += bytes.size();
  }
  return n;
}

size_t RecvBuffer::Read(std::span<uint8_t> out) {
  size_t n = 0;
  while (n < out.size() && !segments_.empty() && segments_.begin()->first == read_offset_) {
    auto node = segments_.extract(segments_.begin());
    auto& bytes = node.mapped();
    const size_t take = std::min(bytes.size(), out.size() - n);
    std::memcpy(out.data() + n, bytes.data(), take);
    n += take;
    read_offset_ += take;
    if (take < bytes.size()) {
      segments_.emplace(read_offset_, wire::Bytes(bytes.begin() + static_cast<ptrdiff_t>(take), bytes.end()));
    }
  }
  return n;
}

wire::Bytes RecvBuffer::TakeAll() {
  wire::Bytes out(Readable());
  Read(out);
  return out;
}

}  // namespace zelk::quic::stream
