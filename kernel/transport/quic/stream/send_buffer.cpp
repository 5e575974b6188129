#include "kernel/transport/quic/stream/send_buffer.h"

#include <algorithm>

namespace zelk::quic::stream {

void SendBuffer::Append(ByteView data) { data_.insert(data_.end(), data.begin(), data.end()); }

bool SendBuffer::HasPending(uint64_t limit) const {
  if (!lost_.Empty() || fin_lost_) return true;
  const uint64_t end = base_ + data_.size();
  if (sent_end_ < end && sent_end_ < limit) return true;
  return finished_ && !fin_sent_ && sent_end_ == end;
}

std::optional<SendBuffer::Chunk> SendBuffer::Next(size_t max_len, uint64_t limit) {
  const uint64_t end = base_ + data_.size();
  Chunk c;
  if (!lost_.Empty()) {
    const auto [start, stop] = *lost_.Ranges().begin();
    const uint64_t n = std::min<uint64_t>(stop - start, max_len);
    if (n == 0) return std::nullopt;
    c.offset = start;
    c.data = ByteView(data_).subspan(static_cast<size_t>(start - base_), static_cast<size_t>(n));
    lost_.Remove(start, start + n);
    c.fin = finished_ && start + n == end && (fin_lost_ || !fin_sent_);
    if (c.fin) fin_lost_ = false, fin_sent_ = true;
    return c;
  }
  const uint64_t room = limit > sent_end_ ? limit - sent_end_ : 0;
  const uint64_t n = std::min<uint64_t>({end - sent_end_, room, max_len});
  const bool fin_due = finished_ && (fin_lost_ || !fin_sent_) && sent_end_ + n == end;
  if (n == 0 && !fin_due) return std::nullopt;
  if (n == 0 && fin_lost_) {
    // A lost FIN that carried no data of its own goes again alone, at the final size.
    c.offset = end;
  } else {
    c.offset = sent_end_;
  }
  c.data = ByteView(data_).subspan(static_cast<size_t>(sent_end_ - base_), static_cast<size_t>(n));
  sent_end_ += n;
  c.fin = fin_due;
  if (c.fin) fin_lost_ = false, fin_sent_ = true;
  return c;
}

void SendBuffer::OnAcked(uint64_t offset, uint64_t length, bool fin) {
  if (length) acked_.Add(offset, offset + length);
  lost_.Remove(offset, offset + length);
  if (fin) fin_acked_ = true, fin_lost_ = false;
  Compact();
}

void SendBuffer::OnLost(uint64_t offset, uint64_t length, bool fin) {
  // Only what is still unacknowledged goes again. A chunk sent again may begin in bytes that
  // another copy got acknowledged since (the acknowledged prefix is no longer in acked_):
  // the rest of it goes again from the end of that prefix.
  for (uint64_t at = std::max(offset, base_ + consumed_); at < offset + length;) {
    const uint64_t acked_end = acked_.ContiguousEnd(at);
    if (acked_end > at) {
      at = acked_end;
      continue;
    }
    uint64_t stop = offset + length;
    for (const auto& [s, e] : acked_.Ranges()) {
      if (s > at) {
        stop = std::min(stop, s);
        break;
      }
    }
    lost_.Add(at, stop);
    at = stop;
  }
  if (fin && !fin_acked_) fin_lost_ = true;
}

bool SendBuffer::AllAcked() const { return finished_ && fin_acked_ && consumed_ == data_.size(); }

void SendBuffer::Compact() {
  const uint64_t acked_to = acked_.ContiguousEnd(base_ + consumed_);
  if (acked_to > base_ + consumed_) {
    consumed_ = static_cast<size_t>(acked_to - base_);
    acked_.Remove(0, acked_to);
  }
  // Move the bytes down once the acknowledged prefix is half the buffer.
  if (consumed_ > 0 && consumed_ * 2 >= data_.size()) {
    data_.erase(data_.begin(), data_.begin() + static_cast<ptrdiff_t>(consumed_));
    base_ += consumed_;
    consumed_ = 0;
  }
}

}  // namespace zelk::quic::stream
