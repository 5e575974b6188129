#include "kernel/common/net/context.h"

#include <mutex>
#include <utility>

#include "kernel/common/net/relay.h"

namespace zelk::net {

struct ContextConnDone::State {
  Context ctx;
  AfterFuncStop stop;
  // Ends once the action has closed the connection; awaited instead of blocking on a lock.
  Context closed;
  CancelFunc signal_closed;
  std::mutex mu;
  bool finished = false;  // the first call has claimed the completion
  std::optional<Error> result;
};

netio::Task<std::optional<Error>> ContextConnDone::Finish(std::shared_ptr<State> s) {
  if (!s) co_return std::nullopt;
  {
    std::lock_guard lock(s->mu);
    if (s->finished) co_return s->result;
    s->finished = true;
  }
  if (s->stop()) co_return std::nullopt;  // unregistered before it ran
  // The action has started: it only closes the connection, so this wait is short.
  co_await s->closed.Wait();
  std::lock_guard lock(s->mu);
  s->result = s->ctx.Err();
  co_return s->result;
}

namespace {

template <class ConnPtr>
ContextConnDone Watch(const Context& ctx, ConnPtr conn) {
  auto s = std::make_shared<ContextConnDone::State>();
  s->ctx = ctx;
  std::tie(s->closed, s->signal_closed) = WithCancel(Context::Background());
  std::weak_ptr<ContextConnDone::State> weak = s;
  s->stop = ctx.AfterFunc([weak, conn = std::move(conn)]() mutable {
    // Let go of the connection before waking the waiter: its last reference then goes with
    // the task that owns it, not with this thread.
    (void)std::exchange(conn, nullptr)->Close();
    if (auto st = weak.lock()) st->signal_closed();
  });
  return ContextConnDone(std::move(s));
}

}  // namespace

ContextConnDone SetupContextForConn(const Context& ctx, netio::ConnPtr conn) { return Watch(ctx, std::move(conn)); }

ContextConnDone SetupContextForConn(const Context& ctx, netio::PacketConnPtr conn) {
  return Watch(ctx, std::move(conn));
}

netio::Task<Result<void>> RelayContext(Context ctx, netio::ConnPtr left, netio::ConnPtr right) {
  if (!ctx.CanEnd()) {
    co_await Relay(std::move(left), std::move(right));
    co_return Result<void>{};
  }
  auto [closed, signal] = WithCancel(Context::Background());
  // Shared with the action, which may run on another thread after this task has moved on.
  auto signal_closed = std::make_shared<CancelFunc>(std::move(signal));
  auto stop = ctx.AfterFunc([left, right, signal_closed]() mutable {
    (void)std::exchange(left, nullptr)->Close();
    (void)std::exchange(right, nullptr)->Close();
    (*signal_closed)();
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
