// Runs a function at most once at a time per key: callers that ask for a key while its call
// runs wait for that call and receive its result. With StoreResult a finished call stays
// filed under its key, which makes the group a load-once cache until Forget or Reset.
//
// Do runs the function in the calling task; callers that join a running call suspend, never
// block their thread, and go on on their own executor once the call ended, so any number of
// them may share one single-threaded io_context with the call itself. DoChan starts the call
// in a new task instead and every caller awaits its own channel. A fault inside the function
// reaches every caller of that call as an error (kind kFault) and never leaves a key or a
// waiter hanging; neither does a call whose task is destroyed before it ended (ErrCanceled()).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kernel/common/errors/error.h"
#include "kernel/common/singleflight/latch.h"

namespace zelk::singleflight {

struct GroupTestPeer;

// What a DoChan caller receives. Shared: more than one caller took part in the call.
template <class T>
struct Result {
  ValueOf<T> Val{};
  std::optional<Error> Err;
  bool Shared = false;
};

// The receive end of a channel that gets exactly one Result.
template <class T>
class Chan {
 public:
  // Waits for the result. When the waiting task is cancelled first (a race it lost), the
  // answer carries ErrCanceled() instead.
  boost::asio::awaitable<Result<T>> Receive() const {
    co_await state_->ready.AsyncWait();
    if (auto r = TryReceive()) co_return std::move(*r);
    co_return Result<T>{{}, ErrCanceled(), false};
  }
  std::optional<Result<T>> TryReceive() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }

 private:
  template <class>
  friend class Group;
  struct State {
    std::mutex mu;
    std::optional<Result<T>> value;
    Latch ready;
  };
  Chan() : state_(std::make_shared<State>()) {}
  // Never waits: the channel has room for its one value.
  void Send(Result<T> r) const {
    {
      std::lock_guard lock(state_->mu);
      state_->value = std::move(r);
    }
    state_->ready.Release();
  }
  std::shared_ptr<State> state_;
};

template <class T>
class Group {
 public:
  using Value = ValueOf<T>;
  using Answer = std::tuple<Value, std::optional<Error>, bool>;  // (value, error, shared)

  explicit Group(bool store_result = false) : s_(std::make_shared<State>()) { s_->storeResult = store_result; }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  bool StoreResult() const { return s_->storeResult; }

  // fn: () -> zelk::Result<T> or () -> boost::asio::awaitable<zelk::Result<T>>, run in the
  // calling task unless a call for key is running or kept. Returns (value, error, shared); a
  // joiner whose wait is cancelled gets ErrCanceled() instead, and the call goes on.
  template <class F>
  boost::asio::awaitable<Answer> Do(std::string key, F fn) {
    std::shared_ptr<State> s = s_;  // the group may go while this call runs
    std::shared_ptr<Call> c;
    bool joined = false;
    {
      std::lock_guard lock(s->mu);
      if (auto it = s->m.find(key); it != s->m.end()) {
        c = it->second;
        ++c->dups;
        joined = true;
      } else {
        c = std::make_shared<Call>();
        s->m.emplace(key, c);
      }
    }
    if (joined) {
      co_await c->wg.AsyncWait();
      if (!c->wg.Released()) co_return Answer{Value{}, ErrCanceled(), true};
      co_return Answer{c->val, c->err, true};
    }
    FinishGuard abandoned([s, key, c] { Abandon(s, key, c); });
    std::tie(c->val, c->err) = co_await Capture<T>(std::move(fn));
    abandoned.Dismiss();
    const bool shared = Finish(s, key, c);
    co_return Answer{c->val, c->err, shared};
  }

  // fn as for Do. Never waits: a new call runs in a task started on `ex`; the result arrives
  // on the returned channel.
  template <class F>
  Chan<T> DoChan(const boost::asio::any_io_executor& ex, const std::string& key, F fn) {
    Chan<T> ch;
    std::unique_lock lock(s_->mu);
    if (auto it = s_->m.find(key); it != s_->m.end()) {
      auto& c = it->second;
      ++c->dups;
      if (c->wg.Released()) {
        // A kept result (only with StoreResult): the answer is there already.
        ch.Send(Result<T>{c->val, c->err, true});
      } else {
        c->chans.push_back(ch);
      }
      return ch;
    }
    auto c = std::make_shared<Call>();
    c->chans.push_back(ch);
    s_->m.emplace(key, c);
    lock.unlock();
    Spawn(ex, Run(s_, key, c, std::move(fn)));
    return ch;
  }

  // Drops the key's record, running or kept. A running call still answers its callers; the
  // next caller for the key starts a new call.
  void Forget(const std::string& key) {
    std::lock_guard lock(s_->mu);
    s_->m.erase(key);
  }

  // Forget for every key at once.
  void Reset() {
    std::lock_guard lock(s_->mu);
    s_->m.clear();
  }

 private:
  friend struct GroupTestPeer;
  struct Call {
    Latch wg;
    Value val{};
    std::optional<Error> err;
    int64_t dups = 0;
    std::vector<Chan<T>> chans;
  };
  // Shared with the tasks that DoChan starts, so the group may go before they end.
  struct State {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Call>> m;
    bool storeResult = false;
  };

  // Coroutine parameters live in the frame, so nothing here dangles after DoChan returns.
  template <class F>
  static boost::asio::awaitable<void> Run(std::shared_ptr<State> s, std::string key, std::shared_ptr<Call> c, F fn) {
    FinishGuard abandoned([s, key, c] { Abandon(s, key, c); });
    std::tie(c->val, c->err) = co_await Capture<T>(std::move(fn));
    abandoned.Dismiss();
    Finish(s, key, c);
  }

  // The call's task was destroyed before the function ended: its callers learn so, and the
  // key is freed even with StoreResult, as there is no result to keep.
  static void Abandon(const std::shared_ptr<State>& s, const std::string& key, const std::shared_ptr<Call>& c) {
    {
      std::lock_guard lock(s->mu);
      if (auto it = s->m.find(key); it != s->m.end() && it->second == c) s->m.erase(it);
    }
    c->val = Value{};
    c->err = ErrCanceled();
    Finish(s, key, c);
  }

  // Wakes the joiners, frees (or keeps) the key and answers the channels; returns whether
  // the result was shared.
  static bool Finish(const std::shared_ptr<State>& s, const std::string& key, const std::shared_ptr<Call>& c) {
    std::lock_guard lock(s->mu);
    c->wg.Release();
    if (!s->storeResult) {
      // Only this call's own record: Forget, Reset or a newer call may have replaced it.
      if (auto it = s->m.find(key); it != s->m.end() && it->second == c) s->m.erase(it);
    }
    const bool shared = c->dups > 0;
    for (const auto& ch : c->chans) ch.Send(Result<T>{c->val, c->err, shared});
    c->chans.clear();
    return shared;
  }

  std::shared_ptr<State> s_;
};

}  // namespace zelk::singleflight
