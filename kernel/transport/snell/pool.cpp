/*
 * Hands out Snell connections and decides at the end of a request whether its connection can serve
 * another. GetContext takes an idle connection or dials one and wraps it in a PoolConn, whose
 * reads and writes run on the connection's home executor. Ending has two steps with their state
 * under mu_: close-write, claimed once through BeginCloseWrite and completed by EndCloseWrite,
 * then Finish, which pools or closes. A PoolConn's connection goes back only if it was marked
 * reusable, its end chunk was written and Read saw the peer's.
 */
#include "kernel/transport/snell/pool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/transport/shadowsocks/shadowaead/cipher.h"

namespace zelk::snell {
namespace {

netio::Task<Result<Pool::Idle>> Dial(Pool::Factory factory, Context ctx) {
  auto home = co_await boost::asio::this_coro::executor;
  auto s = co_await factory(std::move(ctx));
  if (!s) co_return Fail(s.error());
  co_return Pool::Idle{std::move(*s), std::move(home)};
}

Result<void> ToResult(const std::optional<Error>& e) {
  if (e) return Fail(*e);
  return {};
}

}  // namespace

Pool::Pool(Factory factory, std::function<TimePoint()> now) {
  auto make = [factory = std::move(factory)](Context ctx) { return Dial(factory, std::move(ctx)); };
  idle_ = pool::New<Idle>(std::move(make), {pool::WithSize<Idle>(kPoolSize), pool::WithAge<Idle>(kPoolMaxAgeMs),
                                            pool::WithEvict<Idle>([](Idle& i) { (void)i.snell->Close(); }),
                                            pool::WithClock<Idle>(std::move(now))});
}

std::shared_ptr<Pool> Pool::New(Factory factory, std::function<TimePoint()> now) {
  return std::shared_ptr<Pool>(new Pool(std::move(factory), std::move(now)));
}

netio::Task<Result<std::shared_ptr<PoolConn>>> Pool::GetContext(Context ctx) {
  // Keeps the pool alive while the dial is suspended. The PoolConn gets only a weak pointer, so
  // connections in use do not hold the pool.
  auto self = shared_from_this();
  auto idle = co_await idle_->GetContext(std::move(ctx));
  if (!idle) co_return Fail(idle.error());
  co_return std::make_shared<PoolConn>(std::move(*idle), weak_from_this());
}

netio::Task<Result<std::shared_ptr<PoolConn>>> Pool::Get() { return GetContext(Context::Background()); }

netio::Task<void> Pool::Put(SnellPtr snell) {
  if (auto r = co_await HalfClose(*snell); !r) {
    (void)snell->Close();
    co_return;
  }
  PutIdle(Idle{std::move(snell), co_await boost::asio::this_coro::executor});
}

PoolConn::PoolConn(Pool::Idle idle, std::weak_ptr<Pool> pool)
    : WrappedConn(idle.snell), snell_(std::move(idle.snell)), home_(std::move(idle.home)), pool_(std::move(pool)) {
  auto [done, signal] = WithCancel(Context::Background());
  close_write_done_ = std::move(done);
  signal_close_write_done_ = std::move(signal);
}

PoolConn::~PoolConn() { (void)Close(); }

// The awaiting task's own executor decides, not the calling thread: a strand's handler may run
// nested inside another strand's, so the thread can be "in" the home strand while the task's
// completions go elsewhere.
template <class T>
netio::Task<T> PoolConn::OnHome(netio::Task<T> op) {
  if (co_await boost::asio::this_coro::executor == home_) co_return co_await std::move(op);
  co_return co_await boost::asio::co_spawn(home_, std::move(op), boost::asio::use_awaitable);
}

netio::Task<Result<size_t>> PoolConn::Read(std::span<std::byte> p) {
  auto n = co_await OnHome(snell_->Read(p));
  // Only the zero chunk sets peer_closed_. Other errors pass through unchanged and leave it as it
  // was, so a connection that merely broke off is not taken for one whose peer ended its half.
  if (!n && shadowaead::IsZeroChunk(n.error())) {
    peer_closed_ = true;
    co_return Fail(ErrEOF());
  }
  co_return n;
}

netio::Task<Result<size_t>> PoolConn::Write(std::span<const std::byte> p) { return OnHome(snell_->Write(p)); }

netio::Task<Result<size_t>> PoolConn::WritePacketFrame(std::span<const std::byte> p) {
  return OnHome(snell_->WritePacketFrame(p));
}

netio::Task<Result<void>> PoolConn::ReadReply() { return OnHome(snell_->ReadReply()); }

void PoolConn::MarkReusable() {
  uint32_t fresh = 0;
  reusable_state_.compare_exchange_strong(fresh, 1);
}

Result<void> PoolConn::EndCloseWrite(bool reusable, Result<void> r) {
  bool finish = false;
  {
    // The outcome is stored before the signal, so a waiting CloseWriteAsync finds it. Finish runs
    // after the lock is released because it takes mu_ itself, and only if a Close arrived
    // meanwhile and left the work to this call.
    std::lock_guard lock(mu_);
    close_write_ = Step::kDone;
    close_write_reusable_ = reusable;
    if (!r) close_write_err_ = r.error();
    finish = close_requested_;
  }
  signal_close_write_done_();
  if (finish) Finish();
  return r;
}

netio::Task<Result<void>> PoolConn::WriteEnd() {
  auto self = shared_from_this();
  auto w = co_await OnHome(snell_->Write({}));
  co_return EndCloseWrite(true, w ? Result<void>{} : Result<void>(Fail(w.error())));
}

netio::Task<void> PoolConn::WriteEndDetached(std::shared_ptr<PoolConn> self) { (void)co_await self->WriteEnd(); }

bool PoolConn::BeginCloseWrite(Step& seen) {
  std::lock_guard lock(mu_);
  seen = close_write_;
  if (seen != Step::kNotRun) return false;
  close_write_ = Step::kRunning;
  return true;
}

netio::Task<Result<void>> PoolConn::CloseWriteAsync() {
  Step seen;
  if (!BeginCloseWrite(seen)) {
    // The wait happens outside mu_, since EndCloseWrite needs the lock to get done.
    if (seen == Step::kRunning) co_await close_write_done_.Wait();
    std::lock_guard lock(mu_);
    co_return ToResult(close_write_err_);
  }
  // Anything but 1 means the request was not marked reusable, so the connection is closed instead
  // of ending its half with a chunk. Storing 2 makes a later MarkReusable do nothing.
  if (reusable_state_.exchange(2) != 1) co_return EndCloseWrite(false, snell_->Close());
  co_return co_await WriteEnd();
}

Result<void> PoolConn::CloseWrite() {
  Step seen;
  if (!BeginCloseWrite(seen)) {
    // A plain call cannot wait, so while the first close-write is still running this reports no
    // error.
    std::lock_guard lock(mu_);
    return ToResult(close_write_err_);
  }
  if (reusable_state_.exchange(2) != 1) return EndCloseWrite(false, snell_->Close());
  // The shared pointer in the coroutine's frame keeps this object alive until the chunk is
  // written. A write error does not reach this caller; Finish puts it in close_err_.
  boost::asio::co_spawn(home_, WriteEndDetached(std::static_pointer_cast<PoolConn>(shared_from_this())),
                        boost::asio::detached);
  return {};
}

netio::Task<Result<void>> PoolConn::CloseAsync() {
  {
    std::lock_guard lock(mu_);
    if (close_started_) co_return ToResult(close_err_);
    close_started_ = true;
  }
  auto self = shared_from_this();
  (void)co_await CloseWriteAsync();
  Finish();
  std::lock_guard lock(mu_);
  co_return ToResult(close_err_);
}

// Works from the destructor as well, because nothing on this path calls shared_from_this. If
// close-write is running, it only leaves a request that EndCloseWrite picks up; otherwise the
// first call runs Finish before it returns.
Result<void> PoolConn::Close() {
  Step step;
  {
    std::lock_guard lock(mu_);
    if (close_started_) return ToResult(close_err_);
    close_started_ = true;
    step = close_write_;
    if (step == Step::kRunning) {
      close_requested_ = true;
      return {};
    }
    if (step == Step::kNotRun) close_write_ = Step::kRunning;
  }
  if (step == Step::kNotRun) {
    // Nothing here may wait for the end-of-request chunk: the connection is not reused.
    reusable_state_.exchange(2);
    (void)EndCloseWrite(false, snell_->Close());
  }
  Finish();
  std::lock_guard lock(mu_);
  return ToResult(close_err_);
}

void PoolConn::Finish() {
  std::optional<Error> err;
  bool reusable;
  {
    std::lock_guard lock(mu_);
    err = close_write_err_;
    reusable = close_write_reusable_;
    if (err) close_err_ = err;
  }
  if (err) {
    (void)snell_->Close();
    return;
  }
  // A close-write that was not reusable has already closed the connection.
  if (!reusable) return;
  auto pool = pool_.lock();
  // The deadline and reply state belong to the finished request and are reset before PutIdle, as
  // another task may take the connection once it is in the pool. If the pool is gone or the peer
  // has not ended its half, the connection is closed.
  if (peer_closed_ && pool) {
    (void)snell_->SetReadDeadline(netio::kNoDeadline);
    snell_->ClearReply();
    pool->PutIdle(Pool::Idle{snell_, home_});
    return;
  }
  (void)snell_->Close();
}

}  // namespace zelk::snell
