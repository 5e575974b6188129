#include "kernel/common/net/notify/notify.h"

#include <algorithm>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/runtime/post_from_outside.h"

namespace zelk::notify {
namespace asio = boost::asio;

bool Waker::Wake(int index) {
  // The winner posts under the lock, so a wake that loses returns only once the winner's post
  // into the waiting task's io_context is done: a loop's end action that wakes its waits may
  // then let the loop be destroyed. The post never runs the task in place.
  std::lock_guard lock(mu_);
  if (woken_) return false;
  woken_ = true;
  index_ = index;
  auto fire = std::move(fire_);
  if (fire) fire(index);
  return true;
}

bool Waker::Woken() const {
  std::lock_guard lock(mu_);
  return woken_;
}

void Waker::Install(std::function<void(int)> fire) {
  int index;
  {
    std::lock_guard lock(mu_);
    if (!woken_) {
      fire_ = std::move(fire);
      return;
    }
    index = index_;
  }
  fire(index);
}

asio::awaitable<int> Waker::Wait() {
  auto self = shared_from_this();
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(int)>(
      [self](auto handler) {
        using Handler = decltype(handler);
        // The task resumes on its own executor; tracked work keeps that executor's
        // io_context running while only another thread (a timer) can wake it.
        auto tracked = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto h = std::make_shared<Handler>(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(*h);
        if (slot.is_connected()) {
          std::weak_ptr<Waker> weak = self;
          slot.assign([weak](asio::cancellation_type) {
            if (auto w = weak.lock()) w->Wake(kCanceled);
          });
        }
        self->Install([h = std::move(h), tracked = std::move(tracked)](int index) mutable {
          PostReleasingWork(std::move(tracked), [h = std::move(h), index]() mutable {
            asio::get_associated_cancellation_slot(*h).clear();
            std::move (*h)(index);
          });
        });
      },
      asio::use_awaitable);
}

void Signal::Close() {
  std::vector<std::pair<std::shared_ptr<Waker>, int>> waiters;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    waiters.swap(waiters_);
  }
  for (auto& [w, index] : waiters) w->Wake(index);
}

bool Signal::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Signal::Subscribe(const std::shared_ptr<Waker>& w, int index) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      waiters_.emplace_back(w, index);
      return;
    }
  }
  w->Wake(index);
}

void Signal::Unsubscribe(const Waker* w) {
  std::lock_guard lock(mu_);
  std::erase_if(waiters_, [w](const auto& e) { return e.first.get() == w; });
}

asio::awaitable<bool> Signal::Wait() {
  if (Closed()) co_return true;
  auto w = Waker::Make();
  Subscribe(w, 0);
  int index = co_await w->Wait();
  Unsubscribe(w.get());
  co_return index != kCanceled;
}

void WaitList::Remove(const Waker* w) {
  std::erase_if(waiters_, [w](const auto& e) { return e.first.get() == w; });
}

void WaitList::WakeAll() {
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& [w, index] : waiters) w->Wake(index);
}

bool WaitList::WakeOne() {
  auto woken = waiters_.begin();
  while (woken != waiters_.end() && !woken->first->Wake(woken->second)) ++woken;
  const bool any = woken != waiters_.end();
  waiters_.erase(waiters_.begin(), any ? woken + 1 : woken);
  return any;
}

asio::awaitable<bool> AsyncMutex::Lock() {
  auto w = Waker::Make();
  {
    std::lock_guard lock(mu_);
    if (!locked_) {
      locked_ = true;
      co_return true;
    }
    queue_.push_back(w);
  }
  int index = co_await w->Wait();
  if (index != kCanceled) co_return true;  // Unlock handed the lock over to us
  std::lock_guard lock(mu_);
  std::erase(queue_, w);
  co_return false;
}

bool AsyncMutex::TryLock() {
  std::lock_guard lock(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::Unlock() {
  std::lock_guard lock(mu_);
  while (!queue_.empty()) {
    auto next = std::move(queue_.front());
    queue_.pop_front();
    // A waiter that was cancelled meanwhile lost its race; hand the lock to the next one.
    if (next->Wake(0)) return;
  }
  locked_ = false;
}

asio::awaitable<int> WaitAny(std::vector<std::shared_ptr<Signal>> signals) {
  auto w = Waker::Make();
  for (size_t i = 0; i < signals.size(); ++i) signals[i]->Subscribe(w, static_cast<int>(i));
  int index = co_await w->Wait();
  for (auto& s : signals) s->Unsubscribe(w.get());
  co_return index;
}

}  // namespace zelk::notify
