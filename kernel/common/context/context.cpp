#include "kernel/common/context/context.h"

#include <atomic>
#include <list>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk {

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  bool done = false;
  std::optional<Error> err;
  std::optional<TimePoint> deadline;
  struct Action {
    std::function<void()> fn;
  };
  std::list<std::shared_ptr<Action>> actions;
  TimerHandle timer;
  AfterFuncStop parent_stop;

  void End(Error reason) {
    std::list<std::shared_ptr<Action>> run;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = std::move(reason);
      run.swap(actions);
    }
    timer.Stop();
    parent_stop();
    for (auto& a : run) {
      if (a->fn) a->fn();
    }
  }
};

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

std::optional<TimePoint> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

AfterFuncStop Context::AfterFunc(std::function<void()> action) const {
  if (!state_) return AfterFuncStop([] { return true; });
  auto entry = std::make_shared<State::Action>();
  entry->fn = std::move(action);
  {
    std::unique_lock lock(state_->mu);
    if (state_->done) {
      lock.unlock();
      entry->fn();
      return AfterFuncStop([] { return false; });
    }
    state_->actions.push_back(entry);
  }
  std::weak_ptr<State> weak = state_;
  return AfterFuncStop([weak, entry]() -> bool {
    auto s = weak.lock();
    if (!s) return false;
    std::lock_guard lock(s->mu);
    for (auto it = s->actions.begin(); it != s->actions.end(); ++it) {
      if (*it == entry) {
        s->actions.erase(it);
        return true;
      }
    }
    return false;
  });
}

namespace {

struct WaitInitiation {
  Context ctx;

  template <class Handler>
  void operator()(Handler handler) const {
    struct Holder {
      std::mutex mu;
      std::optional<Handler> h;
    };
    auto holder = std::make_shared<Holder>();
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    holder->h.emplace(std::move(handler));
    auto complete = [holder](boost::system::error_code ec) {
      std::optional<Handler> h;
      {
        std::lock_guard lock(holder->mu);
        if (holder->h) {
          h.emplace(std::move(*holder->h));
          holder->h.reset();
        }
      }
      if (!h) return;
      auto ex = boost::asio::get_associated_executor(*h);
      boost::asio::post(ex, [h = std::move(*h), ec]() mutable { std::move(h)(ec); });
    };
    auto stop = ctx.AfterFunc([complete] { complete({}); });
    if (slot.is_connected()) {
      slot.assign([complete, stop](boost::asio::cancellation_type) {
        stop();
        complete(boost::asio::error::operation_aborted);
      });
    }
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
  WaitInitiation init{*this};  // a named local: GCC 12 double-destroys temporaries in co_await
  co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(init, token);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  if (parent.state_) {
    std::lock_guard lock(parent.state_->mu);
    s->deadline = parent.state_->deadline;
  }
  if (parent.CanEnd()) {
    std::weak_ptr<Context::State> weak = s;
    auto parent_ctx = parent;
    s->parent_stop = parent.AfterFunc([weak, parent_ctx] {
      if (auto child = weak.lock()) child->End(parent_ctx.Err().value_or(ErrCanceled()));
    });
  }
  std::weak_ptr<Context::State> weak = s;
  return {Context(s), CancelFunc([weak] {
            if (auto st = weak.lock()) st->End(ErrCanceled());
          })};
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
  std::weak_ptr<Context::State> weak = s;
  auto timer = AfterFuncAt(deadline, [weak] {
    if (auto st = weak.lock()) st->End(ErrDeadlineExceeded());
  });
  {
    std::lock_guard lock(s->mu);
    if (!s->done) s->timer = timer;
  }
  if (ctx.Done()) timer.Stop();
  return {ctx, cancel};
}

}  // namespace zelk
