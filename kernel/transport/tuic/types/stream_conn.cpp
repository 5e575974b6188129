/*
 * Adapts a QUIC stream to the netio::Conn interface. Reads and writes run as coroutines on the
 * connection's strand and are awaited from the caller's, while Close and CloseWrite post their
 * work there and return at once. Two atomic flags, tested on the caller's side, decide which call
 * does the closing and turn away reads and writes that start later.
 */
#include <atomic>
#include <mutex>

#include "kernel/common/net/deadline/deadline.h"
#include "kernel/transport/tuic/types/on_strand.h"
#include "kernel/transport/tuic/types/types.h"

namespace zelk::tuic::types {
namespace {

// Holding the stream by value keeps it alive in the coroutine frame. The span owns nothing, so the
// caller's buffer must last until the read has finished.
netio::Task<Result<size_t>> ReadOn(std::shared_ptr<quic::Stream> s, std::span<std::byte> p) {
  co_return co_await s->Read(p);
}

netio::Task<Result<size_t>> WriteOn(std::shared_ptr<quic::Stream> s, std::span<const std::byte> p) {
  auto w = co_await s->Write(p);
  if (!w) co_return Fail(w.error());
  co_return p.size();
}

class QuicStreamConn final : public netio::Conn {
 public:
  QuicStreamConn(QuicLive live, std::shared_ptr<quic::Stream> stream, std::function<void()> after_close)
      : live_(std::move(live)),
        stream_(std::move(stream)),
        local_(live_.conn->LocalAddr()),
        remote_(live_.conn->RemoteAddr()),
        after_close_(std::move(after_close)) {}
  // Close must come before the moves, because it still uses the stream and the strand. It does
  // nothing if the connection was closed earlier.
  ~QuicStreamConn() override {
    (void)Close();
    // The stream belongs to the strand: its last reference goes there.
    boost::asio::post(live_.strand, [s = std::move(stream_), c = std::move(live_.conn)] {});
  }

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override {
    if (closed_.load()) co_return Fail(ErrNetClosing());
    co_return co_await OnStrand(live_.strand, ReadOn(stream_, p));
  }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    if (closed_.load() || write_closed_.load()) co_return Fail(ErrNetClosing());
    if (p.empty()) co_return 0;
    co_return co_await OnStrand(live_.strand, WriteOn(stream_, p));
  }
  Result<void> Close() override {
    if (closed_.exchange(true)) return {};
    // `done` takes the old value of write_closed_: after an earlier CloseWrite it is true, so the
    // sending side is not ended twice. The same exchange makes later writes fail.
    boost::asio::post(live_.strand, [s = stream_, done = write_closed_.exchange(true)] {
      s->CancelRead(0);
      if (!done) (void)s->CloseWrite();
    });
    // Runs on the closing caller, possibly before the posted work. Emptying the member first
    // releases what the callback holds as soon as it returns.
    if (after_close_) std::exchange(after_close_, nullptr)();
    return {};
  }
  Result<void> CloseWrite() override {
    if (closed_.load() || write_closed_.exchange(true)) return {};
    boost::asio::post(live_.strand, [s = stream_] { (void)s->CloseWrite(); });
    return {};
  }
  bool SupportsCloseWrite() const override { return true; }
  netio::Addr LocalAddr() const override { return local_; }
  netio::Addr RemoteAddr() const override { return remote_; }
  // Read deadlines are kept by the emulating wrapper around this connection; a read already
  // waiting inside is not woken by one (the wrapper's next reads are).
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }

 private:
  QuicLive live_;
  std::shared_ptr<quic::Stream> stream_;
  const netio::Addr local_, remote_;
  std::function<void()> after_close_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> write_closed_{false};
};

}  // namespace

netio::ConnPtr NewQuicStreamConn(QuicLive live, std::shared_ptr<quic::Stream> stream,
                                 std::function<void()> after_close) {
  return deadline::NewConn(
      std::make_shared<QuicStreamConn>(std::move(live), std::move(stream), std::move(after_close)));
}

// The error is recognised by its text alone, so both literals must stay identical.
Error ErrTooManyOpenStreams() { return Error("tuic: too many open streams"); }
bool IsTooManyOpenStreams(const Error& e) { return e.Message() == "tuic: too many open streams"; }

Addition WithInUser(std::string user) {
  return [user = std::move(user)](api::Metadata& m) { m.InUser = user; };
}

}  // namespace zelk::tuic::types
