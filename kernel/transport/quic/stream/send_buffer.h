// The sending half of a QUIC stream or CRYPTO stream (RFC 9000 sections 2.2 and 3.1): bytes
// the application wrote, kept from the lowest unacknowledged offset on; chunks to send, lost
// ranges first and then new data within the flow-control limit; the final size once the
// writer finished.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "kernel/transport/quic/recovery/range_set.h"
#include "kernel/transport/quic/wire/varint.h"

namespace zelk::quic::stream {

using wire::Bytes;
using wire::ByteView;

class SendBuffer {
 public:
  // A chunk's data is a view into the buffer, valid until the next Append or OnAcked: it is
  // written into a packet at once, so stream bytes are copied only there.
  struct Chunk {
    uint64_t offset = 0;
    ByteView data;
    bool fin = false;
  };

  void Append(ByteView data);
  // No more data: the final size is what was appended.
  void Finish() { finished_ = true; }
  bool Finished() const { return finished_; }
  uint64_t Written() const { return base_ + data_.size(); }

  // Whether a chunk is ready: lost bytes, or new ones below `limit` (the peer's credit as an
  // absolute offset), or a FIN not yet sent (or lost).
  bool HasPending(uint64_t limit) const;
  // The next chunk of at most max_len bytes; nullopt when nothing fits.
  std::optional<Chunk> Next(size_t max_len, uint64_t limit);
  // Highest offset sent so far (new data starts here).
  uint64_t SentEnd() const { return sent_end_; }

  void OnAcked(uint64_t offset, uint64_t length, bool fin);
  void OnLost(uint64_t offset, uint64_t length, bool fin);
  // Everything, FIN included, was acknowledged.
  bool AllAcked() const;
  // Bytes held (written and not yet acknowledged).
  size_t Held() const { return data_.size() - consumed_; }

 private:
  void Compact();

  Bytes data_;         // bytes from base_ on; the first consumed_ of them are acknowledged
  uint64_t base_ = 0;  // offset of data_[0]
  size_t consumed_ = 0;
  uint64_t sent_end_ = 0;
  recovery::RangeSet acked_;
  recovery::RangeSet lost_;
  bool finished_ = false;
  bool fin_sent_ = false;
  bool fin_lost_ = false;
  bool fin_acked_ = false;
};

}  // namespace zelk::quic::stream
