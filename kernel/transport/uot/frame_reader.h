// Reads UDP-over-TCP frames off a stream through a read-ahead buffer, so that a frame's
// address, length and payload cost one stream read between them in the common case.
#pragma once

#include <vector>

#include "kernel/common/buf/buffer.h"
#include "kernel/common/netio/conn.h"
#include "kernel/transport/uot/addr.h"

namespace zelk::uot {

class FrameReader {
 public:
  explicit FrameReader(netio::ConnPtr conn) : conn_(std::move(conn)) {}

  // The datagram address at the stream's position.
  netio::Task<Result<netio::Addr>> ReadAddr();
  // A version 2 request.
  netio::Task<Result<Request>> ReadRequest();
  // The 16-bit length and the payload, into a pooled buffer.
  netio::Task<Result<buf::Buffer>> ReadPayload();

 private:
  // Makes at least n bytes available at buf_[off_]; an end of stream inside them is
  // ErrUnexpectedEOF() (ErrEOF() when nothing of them had arrived).
  netio::Task<Result<void>> Fill(size_t n);
  std::span<const std::byte> Avail() const { return std::span(buf_).subspan(off_, len_ - off_); }

  netio::ConnPtr conn_;
  std::vector<std::byte> buf_ = std::vector<std::byte>(64 * 1024 + 512);
  size_t off_ = 0, len_ = 0;
};

}  // namespace zelk::uot
