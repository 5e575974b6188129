#include "kernel/common/net/context.h"

#include "kernel/common/net/relay.h"

namespace zelk::net {

struct ContextConnDone::State {
  Context ctx;
  AfterFuncStop stop;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;    // the action has closed the connection
  bool finished = false;  // the completion ran
  std::optional<Error> result;
};

std::optional<Error> ContextConnDone::operator()() const {
  if (!s_) return std::nullopt;
  std::unique_lock lock(s_->mu);
  if (s_->finished) return s_->result;
  s_->finished = true;
  lock.unlock();
  if (s_->stop()) return std::nullopt;  // unregistered before it ran
  lock.lock();
  // The action has started: it only closes the connection, so this wait is short.
  s_->cv.wait(lock, [&] { return s_->closed; });
  s_->result = s_->ctx.Err();
  return s_->result;
}

ContextConnDone SetupContextForConn(const Context& ctx, netio::ConnPtr conn) {
  auto s = std::make_shared<ContextConnDone::State>();
  s->ctx = ctx;
  std::weak_ptr<ContextConnDone::State> weak = s;
  s->stop = ctx.AfterFunc([weak, conn = std::move(conn)] {
    (void)conn->Close();
    if (auto st = weak.lock()) {
      std::lock_guard lock(st->mu);
      st->closed = true;
      st->cv.notify_all();
    }
  });
  return ContextConnDone(std::move(s));
}

netio::Task<Result<void>> RelayContext(Context ctx, netio::ConnPtr left, netio::ConnPtr right) {
  if (!ctx.CanEnd()) {
    co_await Relay(std::move(left), std::move(right));
    co_return Result<void>{};
  }
  auto [closed, signal_closed] = WithCancel(Context::Background());
  auto stop = ctx.AfterFunc([left, right, signal_closed] {
    (void)left->Close();
    (void)right->Close();
    signal_closed();
  });
  // Unregisters the action on every way out, also when the relay faults.
  struct Unregister {
    AfterFuncStop& stop;
    bool done = false;
    ~Unregister() {
      if (!done) stop();
    }
  } unregister{stop};
  co_await Relay(left, right);
  unregister.done = true;
  if (stop()) co_return Result<void>{};
  co_await closed.Wait();
  co_return Fail(ctx.Err().value_or(ErrCanceled()));
}

}  // namespace zelk::net
