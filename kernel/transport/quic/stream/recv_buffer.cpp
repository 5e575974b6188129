/*
 * Push files arriving bytes into a map keyed by stream offset, storing just the parts not yet read
 * or held, so pieces never overlap. Read copies from the front of that map and advances
 * read_offset_, which in turn tells Push which late bytes to discard. Readable and TakeAll walk
 * the same run of touching pieces and stop at the first gap.
 */
#include "kernel/transport/quic/stream/recv_buffer.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace zelk::quic::stream {

using wire::TransportErrorCode;

namespace {

// In-order data joins the piece before it up to this size: fewer pieces, and a read that
// takes part of one copies nothing else.
constexpr size_t kJoinedPieceSize = 16 * 1024;

}  // namespace

wire::WireResult<> RecvBuffer::Push(uint64_t offset, wire::ByteView data, bool fin, uint64_t limit,
                                    TransportErrorCode over_limit) {
  const uint64_t end = offset + data.size();
  if (end > limit) return wire::WireFail(over_limit, "data beyond the flow-control limit");
  // A repeated fin passes if it ends at the same offset. An empty fin stores nothing and just
  // fixes the final size.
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
  // With 10..20 held, a push of 5..25 stores 5..10, skips to 20, then appends 20..25 to the piece
  // at 10.
  while (at < end) {
    auto next = segments_.lower_bound(at);
    auto prev = next == segments_.begin() ? segments_.end() : std::prev(next);
    // Pieces are disjoint, so of those starting before at, only the nearest can cover it.
    if (prev != segments_.end()) {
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
    // Size is tested before appending, so a piece can grow past the threshold once.
    if (prev != segments_.end() && prev->first + prev->second.size() == at && prev->second.size() < kJoinedPieceSize) {
      prev->second.insert(prev->second.end(), from, from + (stop - at));
    } else {
      // Joining adds no piece, so only a new one counts against the cap.
      if (segments_.size() >= MaxPieces(limit)) {
        return wire::WireFail(TransportErrorCode::kProtocolViolation, "stream data in too many fragments");
      }
      segments_.emplace(at, wire::Bytes(from, from + (stop - at)));
    }
    at = stop;
  }
  return {};
}

size_t RecvBuffer::MaxPieces(uint64_t limit) const {
  // A 1 MiB window allows 256 + 2048 pieces; a limit at or below read_offset_ leaves 256 instead
  // of wrapping around.
  return 256 + static_cast<size_t>((limit > read_offset_ ? limit - read_offset_ : 0) / 512);
}

size_t RecvBuffer::Readable() const {
  size_t n = 0;
  uint64_t at = read_offset_;
  for (const auto& [off, bytes] : segments_) {
    if (off > at) break;
    // Subtracting at leaves out the bytes of a partly read first piece.
    n += static_cast<size_t>(off + bytes.size() - at);
    at = off + bytes.size();
  }
  return n;
}

size_t RecvBuffer::Read(std::span<uint8_t> out) {
  size_t n = 0;
  while (n < out.size() && !segments_.empty() && segments_.begin()->first <= read_offset_) {
    auto first = segments_.begin();
    const auto& bytes = first->second;
    const size_t skip = static_cast<size_t>(read_offset_ - first->first);
    const size_t take = std::min(bytes.size() - skip, out.size() - n);
    std::memcpy(out.data() + n, bytes.data() + skip, take);
    n += take;
    read_offset_ += take;
    // A partly read piece keeps its key and bytes; skip finds the place next time.
    if (skip + take == bytes.size()) segments_.erase(first);
  }
  return n;
}

wire::Bytes RecvBuffer::TakeAll() {
  // Sized by Readable, so one Read fills it exactly.
  wire::Bytes out(Readable());
  Read(out);
  return out;
}

}  // namespace zelk::quic::stream
