#include "kernel/common/context/context.h"

#include <atomic>
#include <iterator>
#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/runtime/fault.h"
#include "kernel/common/runtime/post_from_outside.h"

namespace zelk {
namespace detail {

// One registration with a context: a user action, or a child to end along with it. Whoever
// moves `phase` off kLinked first decides: the ending context runs it, or a stop drops it.
struct ContextAction {
  enum Phase { kLinked, kStarted, kStopped, kFinished };
  std::atomic<int> phase{kLinked};
  // Set by a StopAndWait that waits for the running action: only then does the finish wake.
  std::atomic<bool> awaited{false};
  std::function<void()> fn;
  std::weak_ptr<ContextState> child;
  std::list<std::shared_ptr<ContextAction>>::iterator pos;  // guarded by the owner's mu

  bool Claim(Phase to) {
    int expected = kLinked;
    return phase.compare_exchange_strong(expected, to);
  }

  // After the action (and its captures) are done with.
  void Finish() {
    phase.store(kFinished);
    if (awaited.load()) phase.notify_all();
  }
};

// The actions this thread is running, innermost first: an action may end further contexts.
struct RunningAction {
  const ContextAction* action;
  const RunningAction* outer;
};
thread_local const RunningAction* tl_running = nullptr;

bool RunningHere(const ContextAction* a) {
  for (const RunningAction* r = tl_running; r; r = r->outer) {
    if (r->action == a) return true;
  }
  return false;
}

// Runs a claimed action on this thread and drops its captures.
void RunClaimed(ContextAction& a) {
  const RunningAction here{&a, tl_running};
  tl_running = &here;
  RunGuarded("context action", a.fn);
  a.fn = nullptr;  // a stop may keep the entry: let the captures go now
  tl_running = here.outer;
  a.Finish();
}

struct ContextState {
  std::mutex mu;
  bool done = false;
  std::optional<Error> err;
  std::optional<Error> cause;
  std::optional<TimePoint> deadline;
  std::list<std::shared_ptr<ContextAction>> actions;
  TimerHandle timer;
  // The registration with the parent; dropped when this context ends or is destroyed, so a
  // live parent keeps nothing of a child that is gone.
  AfterFuncStop parent_link;

  ~ContextState() {
    parent_link();
    timer.Stop();
  }

  // With mu held: registers a, unless the context has already ended.
  bool LinkLocked(const std::shared_ptr<ContextAction>& a) {
    if (done) return false;
    actions.push_back(a);
    a->pos = std::prev(actions.end());
    return true;
  }

  // Ends it as cancelled. A cancel of a context that has ended builds no error: a cancel
  // function runs again at its destruction, once a connection's context per connection.
  void Cancel(std::optional<Error> why) {
    {
      std::lock_guard lock(mu);
      if (done) return;
    }
    End(ErrCanceled(), std::move(why));
  }

  void End(Error reason, std::optional<Error> why) {
    std::list<std::shared_ptr<ContextAction>> run;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = reason;
      cause = why ? std::move(why) : std::move(reason);
      run.swap(actions);
    }
    timer.Stop();
    parent_link();
    // err and cause no longer change: read them without the lock.
    for (auto& a : run) {
      if (!a->Claim(ContextAction::kStarted)) continue;  // stopped meanwhile
      if (auto c = a->child.lock()) {
        c->End(*err, *cause);
        a->Finish();
      } else if (a->fn) {
        RunClaimed(*a);
      } else {
        a->Finish();
      }
    }
  }
};

}  // namespace detail

using detail::ContextAction;
using detail::ContextState;

bool AfterFuncStop::operator()() const {
  if (!action_ || !action_->Claim(ContextAction::kStopped)) return false;
  action_->fn = nullptr;  // nobody runs it now: let its captures go
  if (auto s = ctx_.lock()) {
    std::lock_guard lock(s->mu);
    // Once ended, the list was handed to End, which skips the stopped entry.
    if (!s->done) s->actions.erase(action_->pos);
  }
  return true;
}

bool AfterFuncStop::StopAndWait() const {
  if ((*this)()) return true;
  if (!action_ || detail::RunningHere(action_.get())) return false;
  action_->awaited.store(true);
  for (int p = action_->phase.load(); p == ContextAction::kStarted; p = action_->phase.load()) {
    action_->phase.wait(p);
  }
  return false;
}

CancelFunc& CancelFunc::operator=(CancelFunc&& other) noexcept {
  if (this != &other) {
    (*this)();
    state_ = std::move(other.state_);
  }
  return *this;
}

CancelFunc::~CancelFunc() { (*this)(); }

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(std::nullopt);
}

void CancelCauseFunc::operator()(Error cause) const {
  if (state_) state_->Cancel(std::move(cause));
}

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Error> Context::Cause() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<TimePoint> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

AfterFuncStop Context::AfterFunc(std::function<void()> action) const {
  auto entry = std::make_shared<ContextAction>();
  // The background context never runs it: stopping it always succeeds.
  if (!state_) return AfterFuncStop({}, std::move(entry));
  entry->fn = std::move(action);
  bool linked;
  {
    std::lock_guard lock(state_->mu);
    linked = state_->LinkLocked(entry);
  }
  if (!linked) {
    entry->phase = ContextAction::kStarted;
    detail::RunClaimed(*entry);
  }
  return AfterFuncStop(state_, std::move(entry));
}

namespace {

struct WaitInitiation {
  Context ctx;

  template <class Handler>
  void operator()(Handler handler) const {
    using Work = decltype(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                              boost::asio::execution::outstanding_work.tracked));
    struct Holder {
      std::mutex mu;
      std::optional<Handler> h;
      // Keeps the task's io_context running until the ending thread has finished posting
      // to it, so that the context may end on another thread while the task's loop winds up.
      std::optional<Work> work;
      AfterFuncStop stop;
    };
    // Once the end action is registered the task may resume and finish on another thread,
    // taking this initiation (and its handler's cancellation slot) with it: nothing of either
    // is touched after the registration.
    Context ctx_copy = ctx;
    auto holder = std::make_shared<Holder>();
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    holder->work.emplace(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                             boost::asio::execution::outstanding_work.tracked));
    holder->h.emplace(std::move(handler));
    auto complete = [holder](boost::system::error_code ec) {
      std::optional<Handler> h;
      std::optional<Work> work;
      AfterFuncStop stop;  // dropped here: the holder no longer keeps its action alive
      {
        std::lock_guard lock(holder->mu);
        if (holder->h) {
          h.emplace(std::move(*holder->h));
          holder->h.reset();
          work.swap(holder->work);
        }
        stop = std::move(holder->stop);
      }
      if (!h) return;
      PostReleasingWork(std::move(*work), [h = std::move(*h), ec]() mutable { std::move(h)(ec); });
    };
    if (slot.is_connected()) {
      slot.assign([holder, complete](boost::asio::cancellation_type) {
        AfterFuncStop stop;
        {
          std::lock_guard lock(holder->mu);
          stop = std::move(holder->stop);
        }
        stop();
        complete(boost::asio::error::operation_aborted);
      });
    }
    auto stop = ctx_copy.AfterFunc([complete] { complete({}); });
    std::lock_guard lock(holder->mu);
    if (holder->h) holder->stop = std::move(stop);
  }
};

}  // namespace

boost::asio::awaitable<void> Context::Wait() const {
  if (!state_) {
    // The background context never ends: only a cancellation of the waiting task ends this.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, TimePoint::max());
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return;
  }
  // The completion handler itself is registered as the end action, so no wake-up can be lost
  // whichever thread ends the context; a cancellation of the waiting task unregisters it.
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  WaitInitiation init{*this};
  co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(init, token);
}

namespace {

// A new context below parent: it inherits the parent's deadline and ends with it.
std::shared_ptr<ContextState> NewChild(const std::shared_ptr<ContextState>& p) {
  auto s = std::make_shared<ContextState>();
  if (!p) return s;
  auto link = std::make_shared<ContextAction>();
  link->child = s;
  // Set before the parent can see the link: the parent's End reads it on another thread.
  s->parent_link = AfterFuncStop(p, link);
  std::optional<Error> err, cause;
  {
    std::lock_guard lock(p->mu);
    s->deadline = p->deadline;
    if (!p->LinkLocked(link)) {
      err = p->err;
      cause = p->cause;
    }
  }
  if (err) s->End(std::move(*err), std::move(cause));
  return s;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent.state_);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto s = NewChild(parent.state_);
  return {Context(s), CancelCauseFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  auto parent_deadline = parent.Deadline();
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = WithCancel(parent);
  auto s = ctx.state_;
  {
    std::lock_guard lock(s->mu);
    s->deadline = deadline;
  }
  std::weak_ptr<ContextState> weak = s;
  auto timer = AfterFuncAt(deadline, [weak] {
    if (auto st = weak.lock()) st->End(ErrDeadlineExceeded(), std::nullopt);
  });
  {
    std::lock_guard lock(s->mu);
    if (!s->done) s->timer = timer;
  }
  if (ctx.Done()) timer.Stop();
  return {std::move(ctx), std::move(cancel)};
}

}  // namespace zelk
