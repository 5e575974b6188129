// A list of callbacks that subscribers register and a publisher fires (the tunnel's rule-update
// notification). Every callback of an Emit runs in its own task outside the lock, so a callback
// may register or close registrations, and a slow one holds up no other.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include "kernel/common/errors/error.h"

namespace zelk::utils {

namespace callback_detail {
// Reports a callback that threw; the task ends and the process goes on.
void ReportFault(std::exception_ptr e);
}  // namespace callback_detail

template <class T>
class Callback;

// Returned by Register; Close removes the callback once (later calls do nothing). It holds the
// list weakly, so closing after the Callback is gone is harmless.
template <class T>
class callbackCloser {
 public:
  Result<void> Close() {
    std::call_once(once_, [this] {
      if (auto state = state_.lock()) {
        std::unique_lock lock(state->mutex);
        state->list.erase(element_);
      }
    });
    return {};
  }

 private:
  friend class Callback<T>;
  callbackCloser(std::weak_ptr<typename Callback<T>::State> state,
                 typename std::list<std::function<void(T)>>::iterator element)
      : state_(std::move(state)), element_(element) {}

  std::weak_ptr<typename Callback<T>::State> state_;
  typename std::list<std::function<void(T)>>::iterator element_;
  std::once_flag once_;
};

template <class T>
class Callback {
 public:
  using Func = std::function<void(T)>;

  Callback() : state_(std::make_shared<State>()) {}
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

  // Appends fn at the end of the list.
  std::shared_ptr<callbackCloser<T>> Register(Func fn) {
    std::unique_lock lock(state_->mutex);
    auto it = state_->list.insert(state_->list.end(), std::move(fn));
    return std::shared_ptr<callbackCloser<T>>(new callbackCloser<T>(state_, it));
  }

  // Starts one task per registered callback, in registration order, on the executor, each with
  // its own copy of the value; returns without waiting for any of them.
  void Emit(const boost::asio::any_io_executor& ex, const T& value) const {
    std::vector<Func> fns;
    {
      std::shared_lock lock(state_->mutex);
      fns.assign(state_->list.begin(), state_->list.end());
    }
    for (auto& fn : fns) {
      boost::asio::post(ex, [fn = std::move(fn), value]() mutable {
        try {
          fn(std::move(value));
        } catch (...) {
          callback_detail::ReportFault(std::current_exception());
        }
      });
    }
  }

  size_t Len() const {
    std::shared_lock lock(state_->mutex);
    return state_->list.size();
  }

 private:
  friend class callbackCloser<T>;
  struct State {
    mutable std::shared_mutex mutex;
    std::list<Func> list;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zelk::utils
