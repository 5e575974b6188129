/*
 * Implements a stream's connection calls by forwarding them to the session with the stream's
 * state, except that deadlines are set directly on that state.
 */
#include "kernel/transport/mux/stream.h"

#include <algorithm>

namespace zelk::mux {

netio::Task<Result<size_t>> StreamConn::Read(std::span<std::byte> p) { return session_->StreamRead(state_, p); }

// Copies each piece into its own buffer, at most one frame's payload. An error hides how many
// earlier pieces were already accepted; an empty span sends no frame.
netio::Task<Result<size_t>> StreamConn::Write(std::span<const std::byte> p) {
  size_t done = 0;
  while (done < p.size()) {
    size_t n = std::min<size_t>(p.size() - done, session_->MaxFramePayload());
    auto b = buf::Buffer::New(n);
    b.Write(p.subspan(done, n));
    if (auto r = co_await session_->StreamWrite(state_, std::move(b)); !r) co_return std::unexpected(r.error());
    done += n;
  }
  co_return done;
}

netio::Task<Result<void>> StreamConn::WriteBuffer(buf::Buffer b) {
  if (b.IsEmpty()) co_return Result<void>{};
  if (b.Len() <= session_->MaxFramePayload()) co_return co_await session_->StreamWrite(state_, std::move(b));
  // Too big for one frame, so Write cuts it up and copies it.
  auto r = co_await Write(b.Bytes());
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

Result<void> StreamConn::Close() {
  session_->StreamClose(state_);
  return {};
}

Result<void> StreamConn::SetReadDeadline(TimePoint t) {
  state_->read_deadline.Set(t);
  return {};
}

Result<void> StreamConn::SetWriteDeadline(TimePoint t) {
  state_->write_deadline.Set(t);
  return {};
}

}  // namespace zelk::mux
