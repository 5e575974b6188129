/*
 * Hands out the connection in `live_` and counts what is open on it. Get dials through DialNew
 * when there is none, TakeStream raises the count, and ReleaseLater lowers it after a delay.
 * Errors given to Defer, and the last release after Close, lead to ForceClose, which empties
 * `live_` so that the next Get dials again. `mu_` guards `live_` and `timers_`; the counters are
 * atomic.
 */
#include "kernel/transport/tuic/types/conn_keeper.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/runtime/runtime.h"
#include "kernel/transport/tuic/types/on_strand.h"

namespace zelk::tuic::types {

namespace asio = boost::asio;

struct ConnKeeper::Pending {
  asio::steady_timer timer;
};

ConnKeeper::ConnKeeper(DialFunc dial, int64_t max_open_streams, Hooks hooks)
    : dial_(std::move(dial)), max_open_streams_(max_open_streams), hooks_(std::move(hooks)) {
  SetLastVisited(std::chrono::steady_clock::now());
}

ConnKeeper::~ConnKeeper() {
  ForceClose(std::nullopt, kClientClosed);
  for (auto& weak : timers_) {
    // Cancelled on the timer's own strand, as a timer must not be used from two threads at once;
    // the captured `t` keeps it alive until then.
    if (auto t = weak.lock()) asio::post(t->timer.get_executor(), [t] { t->timer.cancel(); });
  }
}

std::chrono::steady_clock::time_point ConnKeeper::LastVisited() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_visited_.load()));
}

void ConnKeeper::SetLastVisited(std::chrono::steady_clock::time_point t) {
  last_visited_.store(t.time_since_epoch().count());
}

netio::Task<Result<QuicLive>> ConnKeeper::Get(Context ctx) {
  {
    std::lock_guard lock(mu_);
    if (live_) co_return *live_;
  }
  // Callers that come while a dial runs share its outcome, a failure too: a dead server costs
  // one handshake time for all of them, not one each in turn.
  auto [live, err, shared] = co_await dialing_.Do("", [this, ctx]() { return DialNew(ctx); });
  if (err) co_return Fail(*err);
  co_return live;
}

netio::Task<Result<QuicLive>> ConnKeeper::DialNew(Context ctx) {
  {
    std::lock_guard lock(mu_);
    // A dial may have finished between Get's check and this call; looking again avoids a second
    // connection.
    if (live_) co_return *live_;
  }
  auto strand = NewStrandOf(co_await asio::this_coro::executor);
  auto conn = co_await OnStrand(strand, dial_(ctx));
  if (!conn) co_return Fail(conn.error());
  QuicLive live{*conn, strand};
  if (hooks_.started) {
    asio::post(strand, [started = hooks_.started, live] { started(live); });
  }
  // Locked only after the last co_await, so the mutex is never held across a suspension.
  std::lock_guard lock(mu_);
  live_ = live;
  open_streams_.store(0);
  co_return live;
}

Result<void> ConnKeeper::TakeStream() {
  // fetch_add gives the old count, hence the + 1. With a limit of 10 the ninth passes and the
  // tenth is refused and taken back.
  if (open_streams_.fetch_add(1) + 1 >= max_open_streams_) {
    open_streams_.fetch_sub(1);
    return Fail(ErrTooManyOpenStreams());
  }
  return {};
}

void ConnKeeper::ReleaseLater(QuicLive live) {
  auto strand = live.strand;
  auto timer = std::make_shared<Pending>(asio::steady_timer(strand, kReleaseDelay));
  {
    std::lock_guard lock(mu_);
    // Drops the entries of finished releases, so the list does not grow with every relay.
    std::erase_if(timers_, [](const std::weak_ptr<Pending>& t) { return t.expired(); });
    timers_.push_back(timer);
  }
  // The timer does not keep the client: once its last holder let go, its connection is gone
  // and the timer is cancelled.
  Detach(strand, [](std::weak_ptr<ConnKeeper> weak, QuicLive live, std::shared_ptr<Pending> t) -> netio::Task<void> {
    auto [ec] = co_await t->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto self = weak.lock();
    if (ec || !self) co_return;
    if (self->open_streams_.fetch_sub(1) - 1 == 0 && self->closed_.load()) self->ForceClose(live, kClientClosed);
  }(weak_from_this(), std::move(live), std::move(timer)));
}

void ConnKeeper::Defer(const QuicLive& live, const std::optional<Error>& err) {
  if (!err) return;
  // Other errors (a bad address, a refused size) leave the connection in place.
  asio::post(live.strand, [weak = weak_from_this(), live, err = *err] {
    if (!live.conn->CloseReason() && !err.IsTimeout()) return;
    if (auto k = weak.lock()) k->ForceClose(live, err.Message());
  });
}

void ConnKeeper::ForceClose(std::optional<QuicLive> which, const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    // When `which` is an older connection, `live_` stays and only the old one is closed. The close
    // and the hook run after the lock is released.
    if (live_ && (!which || live_->conn == which->conn)) which = std::exchange(live_, std::nullopt);
  }
  if (which) CloseOn(std::move(*which), kCloseClient, reason);
  if (hooks_.dropped) hooks_.dropped();
}

void ConnKeeper::Close() {
  // Set before the count is read: a last release at the same moment either is seen here as zero or
  // sees the flag itself.
  closed_.store(true);
  if (open_streams_.load() == 0) ForceClose(std::nullopt, kClientClosed);
}

}  // namespace zelk::tuic::types
