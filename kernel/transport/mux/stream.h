// One stream of a session as a netio::Conn. Dropping the last reference closes it.
#pragma once

#include "kernel/transport/mux/session_base.h"

namespace zelk::mux {

class StreamConn : public netio::Conn {
 public:
  StreamConn(std::shared_ptr<SessionBase> session, StreamStatePtr state)
      : session_(std::move(session)), state_(std::move(state)) {}
  ~StreamConn() override { session_->StreamClose(state_); }

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  // A buffer that fits one frame goes out as that frame's payload, uncopied.
  netio::Task<Result<void>> WriteBuffer(buf::Buffer b) override;
  Result<void> Close() override;
  Result<void> CloseWrite() override { return session_->StreamCloseWrite(state_); }
  bool SupportsCloseWrite() const override { return true; }
  netio::Addr LocalAddr() const override { return session_->Underlying()->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return session_->Underlying()->RemoteAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override;
  Result<void> SetWriteDeadline(TimePoint t) override;

 protected:
  const std::shared_ptr<SessionBase> session_;
  const StreamStatePtr state_;
};

}  // namespace zelk::mux
