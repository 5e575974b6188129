/*
 * Opens connections to one host ahead of need and hands them to later dials. A preconnect makes
 * the pool start one detached worker per missing connection; each worker gets a limiter entry,
 * dials, and parks the result under an expiry timer. A dial to that host takes a parked connection
 * of its own executor, waits if one is still pending there, and otherwise dials fresh. Pool state
 * changes under one mutex, and changes to the parked or pending sets replace a signal so that
 * waiting takes look again.
 */
#include "kernel/transport/sudoku/obfs/httpmask/preconnect.h"

#include <algorithm>
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/component/tls/uconn.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_retry.h"

namespace zelk::sudoku::httpmask {

std::function<void()> preconnectLimiter::acquire() {
  std::lock_guard lock(mu_);
  if (used_ >= capacity_) return nullptr;
  ++used_;
  auto once = std::make_shared<std::atomic<bool>>(false);
  // Copies of this function share one flag, so a second call cannot lower used_ twice. It holds a
  // bare pointer to the limiter, which must outlive it.
  return [this, once] {
    if (once->exchange(true)) return;
    std::lock_guard l(mu_);
    --used_;
  };
}

size_t preconnectLimiter::inUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

const std::shared_ptr<preconnectLimiter>& processPreconnectLimiter() {
  // Never destroyed: release operations of parked connections may outlive static teardown.
  static const auto* limiter = new std::shared_ptr<preconnectLimiter>(std::make_shared<preconnectLimiter>());
  return *limiter;
}

// A worker holds a shared pointer to the pool for its whole run and expiry callbacks hold weak
// ones, so no dial is pending here and no lock is needed.
preparedConnPool::~preparedConnPool() {
  // Nothing else refers to the pool now: give back what is still parked.
  for (auto& e : ready_) {
    e->expiry.Stop();
    e->releaseSlot();
    if (e->conn) (void)e->conn->Close();
  }
}

// Needs mu_ held. The closed signal wakes those already waiting, and its replacement serves takes
// that look after this change.
void preparedConnPool::notifyLocked() {
  changed_->Close();
  changed_ = notify::Signal::Make();
}

size_t preparedConnPool::parked() const {
  std::lock_guard lock(mu_);
  return ready_.size();
}

size_t preparedConnPool::served() const {
  std::lock_guard lock(mu_);
  return served_;
}

int preparedConnPool::pending() const {
  std::lock_guard lock(mu_);
  return int(pending_.size());
}

int preparedConnPool::heldOnLocked(const boost::asio::any_io_executor& ex) const {
  return int(std::count(pending_.begin(), pending_.end(), ex) +
             std::count_if(ready_.begin(), ready_.end(), [&](const auto& e) { return e->executor == ex; }));
}

void preparedConnPool::fill(Context ctx, int count, ConnDial dial, std::function<void()> done,
                            const boost::asio::any_io_executor& ex) {
  if (count <= 0 || !dial) {
    if (done) done();
    return;
  }
  int missing = 0;
  {
    std::lock_guard lock(mu_);
    // With count 3 and one parked plus one pending on ex, one is missing. Counting pending ones
    // keeps overlapping fills from opening too many.
    if (!closed_) missing = count - heldOnLocked(ex);
    if (missing > 0) {
      // Entered before any worker starts, so a take or another fill coming right after already
      // sees these as pending.
      pending_.insert(pending_.end(), size_t(missing), ex);
      notifyLocked();
    }
  }
  if (missing <= 0) {
    if (done) done();
    return;
  }
  auto shared = done ? std::make_shared<std::function<void()>>(std::move(done)) : nullptr;
  auto left = std::make_shared<int>(missing);
  for (int i = 0; i < missing; ++i) {
    boost::asio::co_spawn(ex, worker(shared_from_this(), ex, ctx, dial, shared, left), boost::asio::detached);
  }
}

netio::Task<void> preparedConnPool::worker(std::shared_ptr<preparedConnPool> self, boost::asio::any_io_executor ex,
                                           Context ctx, ConnDial dial, std::shared_ptr<std::function<void()>> done,
                                           std::shared_ptr<int> left) {
  // The completion runs after the last worker of its fill, whichever way each ended.
  auto finish = [&] {
    bool last = false;
    {
      std::lock_guard lock(self->mu_);
      last = --*left == 0;
    }
    if (last && done) (*done)();
  };
  std::function<void()> release = [] {};
  if (self->limiter_) {
    release = self->limiter_->acquire();
    if (!release) {
      {
        std::lock_guard lock(self->mu_);
        // Equal executors are interchangeable here, so erasing the first match removes one
        // worker's share. Without this and the notification, a take would go on waiting for a
        // connection nobody is opening.
        self->pending_.erase(std::find(self->pending_.begin(), self->pending_.end(), ex));
        self->notifyLocked();
      }
      finish();
      co_return;
    }
  }
  auto got = co_await dial(ctx);
  std::shared_ptr<preparedConn> entry;
  {
    std::lock_guard lock(self->mu_);
    // The step from pending to parked happens under one lock. A take looking between the two would
    // find neither and dial fresh for nothing.
    self->pending_.erase(std::find(self->pending_.begin(), self->pending_.end(), ex));
    if (got && *got && !self->closed_) {
      entry = std::make_shared<preparedConn>(preparedConn{.conn = *got,
                                                          .executor = ex,
                                                          .expiresAt = Clock::now() + kPreparedConnLifetime,
                                                          .release = std::move(release)});
      self->ready_.push_back(entry);
      // Expires on the executor that parked it, where its connection lives.
      std::weak_ptr<preparedConnPool> weakPool = self;
      // Weak references, so a waiting timer keeps neither the pool nor the entry alive.
      std::weak_ptr<preparedConn> weakEntry = entry;
      entry->expiry = AfterFuncAt(entry->expiresAt, [ex, weakPool, weakEntry] {
        boost::asio::post(ex, [weakPool, weakEntry] {
          auto pool = weakPool.lock();
          auto e = weakEntry.lock();
          if (pool && e) pool->expire(e);
        });
      });
    }
    self->notifyLocked();
  }
  // Reached when the dial failed or the pool was closed during it. The release was not moved into
  // an entry, so it is run here, and a connection that did open is closed.
  if (!entry) {
    release();
    if (got && *got) (void)(*got)->Close();
    finish();
    co_return;
  }
  finish();
}

// Competes with take and drain for the entry: whoever removes it from ready_ under the lock owns
// it, so this closes only what it removed itself.
void preparedConnPool::expire(const std::shared_ptr<preparedConn>& entry) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find(ready_.begin(), ready_.end(), entry);
    if (it == ready_.end()) return;  // taken or cleared meanwhile
    ready_.erase(it);
    notifyLocked();
  }
  entry->releaseSlot();
  if (entry->conn) (void)entry->conn->Close();
}

netio::Task<Result<netio::ConnPtr>> preparedConnPool::take(Context ctx) {
  const auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<preparedConn> entry;
    std::shared_ptr<notify::Signal> changed;
    {
      std::lock_guard lock(mu_);
      auto mine = std::find_if(ready_.begin(), ready_.end(), [&](const auto& e) { return e->executor == ex; });
      if (mine == ready_.end()) {
        // Nothing is on its way for this executor, so waiting would be pointless. The null
        // connection is a success value that tells the caller to dial for itself.
        if (closed_ || std::find(pending_.begin(), pending_.end(), ex) == pending_.end()) {
          co_return netio::ConnPtr{};
        }
        // Read under the same lock as the search, so a change made before the wait begins closes
        // this very signal and is not missed.
        changed = changed_;
      } else {
        entry = std::move(*mine);
        ready_.erase(mine);
        entry->expiry.Stop();
        notifyLocked();
      }
    }
    if (changed) {
      auto ended = notify::Signal::Make();
      auto stop = ctx.AfterFunc([ended] { ended->Close(); });
      const int i = co_await notify::WaitAny({ended, changed});
      stop();
      // Index 1 is the pool's signal; index 0 means the context ended first.
      if (i != 1) co_return Fail(ctx.Err().value_or(ErrCanceled()));
      continue;
    }
    if (!entry || !entry->conn) continue;
    entry->releaseSlot();
    // The timer only posts the expiry, so an overdue entry can still be found here; it is dropped
    // and the search starts again.
    if (entry->expiresAt != TimePoint{} && Clock::now() >= entry->expiresAt) {
      (void)entry->conn->Close();
      continue;
    }
    {
      std::lock_guard lock(mu_);
      ++served_;
    }
    co_return entry->conn;
  }
}

// Swapping the queue out lets the closes run without the lock. Dials in progress are not stopped:
// after close their results are dropped, after clearIdle they are parked as usual.
void preparedConnPool::drain(bool markClosed) {
  std::deque<std::shared_ptr<preparedConn>> taken;
  {
    std::lock_guard lock(mu_);
    if (closed_ && markClosed) return;
    if (markClosed) closed_ = true;
    taken.swap(ready_);
    notifyLocked();
  }
  for (auto& e : taken) {
    e->expiry.Stop();
    if (!e->conn) continue;
    e->releaseSlot();
    (void)e->conn->Close();
  }
}

void preparedConnPool::close() { drain(true); }
void preparedConnPool::clearIdle() { drain(false); }

std::function<void()> preconnectDialer::preconnect(const Context& ctx, bool tls, int count,
                                                   const boost::asio::any_io_executor& ex) {
  if (!pool_) return [] {};
  TimePoint deadline = Clock::now() + kPreconnectDeadline;
  // The earlier deadline wins: a caller with 2 s left gives 2 s, one with 10 s or no deadline
  // gives 4 s.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  // Not a child of the caller's context: the caller ending does not abandon them, its deadline does.
  auto [pctx, cancel] = WithDeadline(Context::Background(), deadline);
  auto end = std::make_shared<CancelFunc>(std::move(cancel));
  // Serves both as the fill's completion and as the caller's way to abandon it. It ends only the
  // dialling context; connections already parked stay.
  std::function<void()> stop = [end] { (*end)(); };
  // Uses the fresh dials on purpose: through dialPooled a worker would wait for its own pending
  // entry. The captured pointer keeps the dialer alive while workers run.
  preparedConnPool::ConnDial dial = [self = shared_from_this(), tls](Context c) -> netio::Task<Result<netio::ConnPtr>> {
    if (tls) co_return co_await self->dialTLSFresh(std::move(c), "tcp", self->url_host_);
    co_return co_await self->dialFresh(std::move(c), "tcp", self->url_host_);
  };
  pool_->fill(pctx, count, std::move(dial), stop, ex);
  return stop;
}

netio::Task<Result<netio::ConnPtr>> preconnectDialer::dialPooled(Context ctx, std::string network, std::string address,
                                                                 bool tls) {
  // The pool does not record whether a connection has TLS, so the tls flag here must match the one
  // given to preconnect.
  if (address == url_host_ && pool_) {
    auto got = co_await pool_->take(ctx);
    // An error or a real connection is final; only a null connection goes on to a fresh dial.
    if (!got || *got) co_return got;
  }
  if (tls) co_return co_await dialTLSFresh(std::move(ctx), std::move(network), std::move(address));
  co_return co_await dialFresh(std::move(ctx), std::move(network), std::move(address));
}

netio::Task<Result<netio::ConnPtr>> preconnectDialer::dialContext(Context ctx, std::string network,
                                                                  std::string address) {
  return dialPooled(std::move(ctx), std::move(network), std::move(address), false);
}

netio::Task<Result<netio::ConnPtr>> preconnectDialer::dialTLSContext(Context ctx, std::string network,
                                                                     std::string address) {
  return dialPooled(std::move(ctx), std::move(network), std::move(address), true);
}

netio::Task<Result<netio::ConnPtr>> preconnectDialer::dialFresh(Context ctx, std::string network, std::string address) {
  if (!dial_) co_return Fail(Error("httpmask: DialContext is nil"));
  const std::string target = address == url_host_ ? dial_addr_ : address;
  auto c = co_await dial_(std::move(ctx), network, target);
  // Callers tell dial failures from failures of an exchange by the "dial" operation.
  if (!c && !isDialError(c.error())) co_return Fail(OpError("dial", network, target, std::move(c.error())));
  co_return c;
}

netio::Task<Result<netio::ConnPtr>> preconnectDialer::dialTLSFresh(Context ctx, std::string network,
                                                                   std::string address) {
  // One limit covers both the TCP dial and the handshake.
  auto [lctx, cancel] = WithTimeout(ctx, kTLSDialLimit);
  // Works on a copy because the server name is set per address and the shared configuration must
  // stay unchanged.
  auto cfg = tls_config_ ? std::make_shared<ca::TLSConfig>(*tls_config_) : std::make_shared<ca::TLSConfig>();
  if (address == url_host_) cfg->ServerName = server_name_;
  auto raw = co_await dialFresh(lctx, std::move(network), std::move(address));
  if (!raw) co_return raw;
  netio::ConnPtr conn = *raw;
  // The handshake is given no context, so closing the connection under it is what makes it end
  // when lctx does.
  const AfterFuncGuard stop(lctx.AfterFunc([conn] { (void)conn->Close(); }));
  auto t = co_await tlsclient::Client(conn, cfg);
  // Disarmed once the handshake is over, so that lctx ending later does not close a connection the
  // caller already has.
  stop();
  if (!t) {
    (void)conn->Close();
    // If the context ended, the handshake error is probably just the effect of that close, so the
    // context's error is reported instead.
    if (auto e = lctx.Err()) co_return Fail(*e);
    co_return Fail(std::move(t.error()));
  }
  co_return netio::ConnPtr(std::move(*t));
}

}  // namespace zelk::sudoku::httpmask
