// Reuse of finished Snell connections (version 2, and version 4 when asked for): a request
// marked reusable ends its half with the zero-length chunk, and a connection whose peer ended
// its half too goes back to an idle pool of at most 10 entries, each kept for at most 15 s.
// Every other end closes the connection.
//
// A pooled connection keeps running on the executor of the task that dialled it (its sockets
// belong to that strand); a PoolConn used from another strand carries each operation there.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/context/context.h"
#include "kernel/component/pool/pool.h"
#include "kernel/transport/snell/snell.h"

namespace zelk::snell {

inline constexpr size_t kPoolSize = 10;
inline constexpr int64_t kPoolMaxAgeMs = 15000;

class PoolConn;

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Dials the server and builds the client Snell connection.
  using Factory = std::function<netio::Task<Result<SnellPtr>>(Context)>;
  struct Idle {
    SnellPtr snell;
    boost::asio::any_io_executor home;
  };

  // now: the clock of the idle ages (tests).
  static std::shared_ptr<Pool> New(
      Factory factory, std::function<TimePoint()> now = [] { return Clock::now(); });

  netio::Task<Result<std::shared_ptr<PoolConn>>> GetContext(Context ctx);
  netio::Task<Result<std::shared_ptr<PoolConn>>> Get();
  // Ends the current request's half with the zero-length chunk and keeps the connection idle
  // (closes it when that fails). Awaited on the connection's own strand.
  netio::Task<void> Put(SnellPtr snell);
  size_t IdleCount() const { return idle_->IdleCount(); }

 private:
  friend class PoolConn;
  explicit Pool(Factory factory, std::function<TimePoint()> now);
  void PutIdle(Idle idle) { idle_->Put(std::move(idle)); }

  std::unique_ptr<pool::Pool<Idle>> idle_;
};

class PoolConn final : public net::WrappedConn, public PacketFrameWriter {
 public:
  PoolConn(Pool::Idle idle, std::weak_ptr<Pool> pool);
  ~PoolConn() override;

  // The peer's end-of-request chunk reads as end of stream.
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  netio::Task<Result<size_t>> WritePacketFrame(std::span<const std::byte> p) override;
  netio::Task<Result<void>> ReadReply();

  // The reusing header went out: the connection may go back to the pool at its end.
  void MarkReusable();

  // Ends this side's half: the end-of-request chunk when reusable, else a close. Runs once;
  // later calls return the first one's result.
  netio::Task<Result<void>> CloseWriteAsync();
  // Ends the request: after CloseWriteAsync, a reusable connection whose peer ended its half
  // goes back to the pool, any other is closed. Runs once.
  netio::Task<Result<void>> CloseAsync();

  // The same from plain calls (the relay's half-close and close): CloseWrite starts
  // CloseWriteAsync on the connection's strand; Close finishes once that is done. A Close
  // before any CloseWrite cannot write the end-of-request chunk, so it closes the connection.
  Result<void> CloseWrite() override;
  bool SupportsCloseWrite() const override { return true; }
  Result<void> Close() override;
  bool NeedHandshake() const override { return snell_->NeedHandshake(); }

  const SnellPtr& snell() const { return snell_; }

 private:
  enum class Step { kNotRun, kRunning, kDone };
  template <class T>
  netio::Task<T> OnHome(netio::Task<T> op);
  // Claims the close-write step; false (with the step seen) when it was claimed before.
  bool BeginCloseWrite(Step& seen);
  // The end-of-request chunk of a reusable connection, then EndCloseWrite.
  netio::Task<Result<void>> WriteEnd();
  static netio::Task<void> WriteEndDetached(std::shared_ptr<PoolConn> self);
  Result<void> EndCloseWrite(bool reusable, Result<void> r);
  // Decides between pooling and closing; close-write has finished.
  void Finish();

  SnellPtr snell_;
  boost::asio::any_io_executor home_;
  std::weak_ptr<Pool> pool_;
  std::atomic<uint32_t> reusable_state_{0};  // 0 fresh, 1 reusable, 2 write side finished
  std::atomic<bool> peer_closed_{false};

  std::mutex mu_;
  Step close_write_ = Step::kNotRun;
  bool close_write_reusable_ = false;
  std::optional<Error> close_write_err_;
  bool close_requested_ = false;  // Close came while close-write was running
  bool close_started_ = false;
  std::optional<Error> close_err_;
  // Raised when close-write has finished, for callers that came while it ran.
  Context close_write_done_;
  CancelFunc signal_close_write_done_;
};

}  // namespace zelk::snell
