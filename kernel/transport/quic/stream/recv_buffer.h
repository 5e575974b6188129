// The receiving half of a QUIC stream or CRYPTO stream (RFC 9000 sections 2.2, 3.2 and 4.5):
// out-of-order data reassembled into order, duplicates dropped, the final size checked. What it
// holds is bounded by the caller's flow-control limit, which Push enforces, and so is the number
// of separate pieces it keeps: data that continues a piece joins it, and a peer that scatters
// tiny fragments across the window is refused (RFC 9000 section 21.6).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "kernel/transport/quic/wire/transport_error.h"
#include "kernel/transport/quic/wire/varint.h"

namespace zelk::quic::stream {

class RecvBuffer {
 public:
  // Data at an offset; fin marks its end as the final size. Data beyond `limit` (an absolute
  // offset) is `over_limit` (FLOW_CONTROL_ERROR for streams, CRYPTO_BUFFER_EXCEEDED for
  // CRYPTO); a final size that moves or lies below received data is FINAL_SIZE_ERROR; more
  // separate pieces than MaxPieces(limit) is PROTOCOL_VIOLATION.
  wire::WireResult<> Push(uint64_t offset, wire::ByteView data, bool fin, uint64_t limit,
                          wire::TransportErrorCode over_limit);
  // Copies in-order bytes out; returns how many.
  size_t Read(std::span<uint8_t> out);
  // Takes all in-order bytes at once.
  wire::Bytes TakeAll();
  size_t Readable() const;
  uint64_t ReadOffset() const { return read_offset_; }
  uint64_t HighestReceived() const { return highest_; }
  std::optional<uint64_t> FinalSize() const { return final_size_; }
  // Every byte up to the final size was read.
  bool Finished() const { return final_size_ && read_offset_ == *final_size_; }
  // Separate pieces held (gaps between them, or pieces grown to their largest size).
  size_t Pieces() const { return segments_.size(); }
  // Pieces allowed below an absolute limit: a few per kilobyte of window, which the
  // reordering of a lossy path never approaches.
  size_t MaxPieces(uint64_t limit) const;

 private:
  uint64_t read_offset_ = 0;
  uint64_t highest_ = 0;
  std::optional<uint64_t> final_size_;
  // Disjoint pieces by offset; the first may start below read_offset_ (read in part).
  std::map<uint64_t, wire::Bytes> segments_;
};

}  // namespace zelk::quic::stream
