/*
 * Gathers written bytes in one buffer and sends them as numbered HTTP requests. Write fills the
 * buffer and starts a delayed flush when none is pending; Timer sleeps and then calls flush, which
 * hands the whole buffer to write for one round trip. write_mu_ guards the buffer, the timer
 * state, the sequence number and the sticky error. It stays held during the post, so posts go out
 * one after another in sequence order.
 */
#include "kernel/transport/xhttp/packet_up_writer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/transport/xhttp/sleep.h"

namespace zelk::xhttp {

// A post size below 1 is raised to 1, because with 0 Write would find the buffer full at once and
// make no progress.
PacketUpWriter::PacketUpWriter(Context parent, const Config& cfg, int64_t postSize, Range interval,
                               std::string sessionID, RoundTripperPtr transport, boost::asio::any_io_executor executor)
    : cfg_(cfg),
      sc_max_each_post_bytes_(std::max<int64_t>(postSize, 1)),
      sc_min_posts_interval_ms_(interval),
      session_id_(std::move(sessionID)),
      transport_(std::move(transport)),
      executor_(std::move(executor)) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
}

PacketUpWriter::~PacketUpWriter() {
  cancel_();
  httputils::CloseTransport(transport_);
}

netio::Task<Result<size_t>> PacketUpWriter::Write(std::span<const std::byte> p) {
  if (!co_await write_mu_.Lock()) co_return Fail(ErrCanceled());
  bool locked = true;
  auto unlock = [&] {
    if (locked) write_mu_.Unlock();
    locked = false;
  };
  if (flush_err_) {
    unlock();
    co_return Fail(*flush_err_);
  }
  size_t taken = 0;
  // With a post size of 10, a write of 25 bytes waits for two flushes of 10 and returns with 5
  // still buffered. An error in posting those 5 is reported by a later Write.
  while (taken < p.size()) {
    if (!timer_pending_) {
      timer_pending_ = true;
      auto delay = std::chrono::milliseconds(sc_min_posts_interval_ms_.Rand());
      boost::asio::co_spawn(executor_, Timer(++timer_gen_, delay), boost::asio::detached);
    }
    // Another writer may have refilled the buffer before this one got the lock back; then room and
    // n are 0 and the loop waits again.
    size_t room = size_t(sc_max_each_post_bytes_) - std::min(buf_.size(), size_t(sc_max_each_post_bytes_));
    size_t n = std::min(room, p.size() - taken);
    buf_.append(reinterpret_cast<const char*>(p.data() + taken), n);
    taken += n;
    if (int64_t(buf_.size()) >= sc_max_each_post_bytes_) {
      // Full: wait for the flush (which needs the lock).
      auto waker = notify::Waker::Make();
      // Registered while the lock is still held: flush needs that lock, so its WakeAll cannot slip
      // in before the waker is listed.
      write_cond_.Add(waker, 0);
      unlock();
      co_await waker->Wait();
      if (!co_await write_mu_.Lock()) co_return Fail(ErrCanceled());
      locked = true;
      if (flush_err_) {
        unlock();
        co_return Fail(*flush_err_);
      }
    }
  }
  unlock();
  co_return p.size();
}

netio::Task<void> PacketUpWriter::Timer(uint64_t generation, std::chrono::milliseconds delay) {
  auto self = shared_from_this();
  co_await SleepFor(delay);
  co_await flush(generation);
}

netio::Task<void> PacketUpWriter::flush(std::optional<uint64_t> generation) {
  auto self = shared_from_this();
  if (!co_await write_mu_.Lock()) co_return;
  notify::AsyncMutex::Guard guard(&write_mu_);
  // A final flush lowers timer_pending_ and raises timer_gen_, so a timer that wakes afterwards
  // stops here instead of posting a newer batch early.
  if (generation && (!timer_pending_ || *generation != timer_gen_)) co_return;
  timer_pending_ = false;
  ++timer_gen_;
  if (!flush_err_ && !buf_.empty()) {
    // The post runs under the lock: writers wait for it.
    auto r = co_await write(std::exchange(buf_, {}));
    if (!r) flush_err_ = r.error();
  }
  write_cond_.WakeAll();
}

netio::Task<Result<void>> PacketUpWriter::write(std::string batch) {
  Request req;
  req.Method = cfg_.GetNormalizedUplinkHTTPMethod();
  req.Url.Host = cfg_.Host;
  req.Url.Path = cfg_.NormalizedPath();
  req.Host = cfg_.Host;
  // The number is used up even when the post fails; the first post carries 0.
  std::string seq = std::to_string(seq_++);
  if (auto r = cfg_.FillPacketRequest(req, session_id_, seq, std::move(batch)); !r) co_return r;
  auto resp = co_await transport_->RoundTrip({ctx_, nullptr}, std::move(req));
  if (!resp) co_return Fail(resp.error());
  co_await DrainAndClose(resp->Body);
  if (resp->Status != 200) co_return Failf("xhttp packet-up bad status: {}", resp->StatusLine);
  co_return Result<void>{};
}

Result<void> PacketUpWriter::Close() {
  auto self = shared_from_this();
  boost::asio::co_spawn(
      executor_,
      [self]() -> netio::Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto ex = co_await boost::asio::this_coro::executor;
        auto done = notify::Signal::Make();
        boost::asio::co_spawn(
            ex,
            [self, done]() -> netio::Task<void> {
              co_await self->flush(std::nullopt);
              done->Close();
            },
            boost::asio::detached);
        // The flush runs in its own coroutine, so the timeout ends just this wait; cancel_ below
        // is what aborts a post still in flight.
        co_await (done->Wait() || SleepFor(std::chrono::seconds(1)));
        self->cancel_();
        httputils::CloseTransport(self->transport_);
      },
      boost::asio::detached);
  return {};
}

}  // namespace zelk::xhttp
