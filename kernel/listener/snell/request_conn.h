// What one Snell TCP request hands to the tunnel: reads come from the request's stream until
// the client's end-of-request chunk, the destination's first bytes go out behind the tunnel
// reply byte, and closing answers for the request. On a reused connection the close ends the
// response with the empty chunk (or the "Remote EOF" error when nothing came back) and leaves
// the stream open for the next request; otherwise it closes the stream.
#pragma once

#include <atomic>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/net/wrapped.h"
#include "kernel/common/runtime/semaphore.h"

namespace zelk::listener::snell {

inline constexpr uint8_t kErrorRemoteEOF = 101;

class RequestConn final : public net::WrappedConn {
 public:
  // stream: the connection's Snell stream; ex: the strand of the connection's task.
  RequestConn(netio::ConnPtr stream, bool reuse, boost::asio::any_io_executor ex)
      : WrappedConn(std::move(stream)), reuse_(reuse), ex_(std::move(ex)) {}

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<void>> ReadBuffer(buf::Buffer& b) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  netio::Task<Result<void>> WriteBuffer(buf::Buffer b) override;
  // Runs once: the answer that ends the request is written after any write in progress.
  Result<void> Close() override;
  // The relay half-closes when the destination ends: the request's answer is complete then.
  Result<void> CloseWrite() override { return Close(); }
  bool SupportsCloseWrite() const override { return true; }
  netio::ConnPtr Upstream() const override { return nullptr; }

  // Waits until the closing answer has been written (or failed): the stream is free for the
  // next request then.
  netio::Task<void> Closed();

 private:
  static netio::Task<void> Finish(std::shared_ptr<RequestConn> self);
  // The first write carries the reply byte; under the lock.
  netio::Task<Result<void>> WriteLocked(std::span<const std::byte> p);

  const bool reuse_;
  const boost::asio::any_io_executor ex_;
  AsyncMutex write_mu_;
  std::atomic<bool> close_once_{false};
  bool reply_written_ = false;  // under write_mu_
  bool closed_ = false;         // under write_mu_
  AsyncSemaphore finished_{0};
};

}  // namespace zelk::listener::snell
