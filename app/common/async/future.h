// One-shot results on the main loop. A Completer is completed once (later attempts are
// ignored); a Completer dropped without a result completes its futures with BrokenPromise.
// Every Future of it can be awaited any number of times; callbacks and resumed tasks run in a
// later turn of the loop, never inside Complete. Completers and futures are touched on the main
// loop only (checked in debug builds); workers hand their results back with Post.
//
// Awaiting a Future that is the last one of its completer (a temporary, or one moved into the
// co_await) moves the result out; awaiting a Future that others share gives a copy.
#pragma once

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/common/async/loop.h"

namespace zelk::ui {

struct Unit {
  bool operator==(const Unit&) const = default;
};

// The error of a future whose completer was dropped without completing it.
class BrokenPromise : public std::logic_error {
 public:
  BrokenPromise() : std::logic_error("broken promise: the completer was dropped without a result") {}
};

namespace detail {

// What every future state shares, whatever its value type: the outcome flags, the error and
// the registered callbacks. Callbacks run in one dispatch posted after completion; one
// unregistered before that dispatch reaches it never runs.
struct StateBase : std::enable_shared_from_this<StateBase> {
  using Callback = std::move_only_function<void()>;
  struct Entry {
    uint64_t id;
    Callback fn;
  };

  bool done = false;
  std::exception_ptr error;
  int futures = 0;  // Future handles alive
  int takers = 0;   // internal callbacks that will take the value
  std::vector<Entry> callbacks;
  uint64_t next_id = 1;
  bool scheduled = false;

  virtual ~StateBase() = default;

  uint64_t Add(Callback fn);
  void Remove(uint64_t id);
  // Marks the state done and schedules the callbacks.
  void Finish();
  // Whether the one consumer asking (a Future handle or a taker) is the only one left.
  bool SoleConsumer() const { return futures + takers <= 1; }

 private:
  void Schedule();
  void Dispatch();
};

template <class T>
struct FutureState : StateBase {
  std::optional<T> value;

  // The value for one consumer: moved out when it is the only one, else copied.
  T Take() {
    if (error) std::rethrow_exception(error);
    if (SoleConsumer()) return std::move(*value);
    if constexpr (std::is_copy_constructible_v<T>) {
      return *value;
    } else {
      throw std::logic_error("a move-only result has more than one consumer");
    }
  }
};

}  // namespace detail

// A registered callback; destroying or resetting it unregisters the callback.
class [[nodiscard]] Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<detail::StateBase> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  Registration(Registration&& o) noexcept : s_(std::move(o.s_)), id_(std::exchange(o.id_, 0)) {}
  Registration& operator=(Registration&& o) noexcept {
    if (this != &o) {
      Reset();
      s_ = std::move(o.s_);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }

  void Reset() {
    if (id_ == 0) return;
    if (auto s = s_.lock()) s->Remove(id_);
    id_ = 0;
    s_.reset();
  }

 private:
  std::weak_ptr<detail::StateBase> s_;
  uint64_t id_ = 0;
};

template <class T>
class Completer;

template <class T>
class Future {
 public:
  using State = detail::FutureState<T>;

  Future() = default;
  explicit Future(std::shared_ptr<State> s) : s_(std::move(s)) { Count(+1); }
  Future(const Future& o) : s_(o.s_) { Count(+1); }
  Future(Future&& o) noexcept : s_(std::move(o.s_)) {}
  Future& operator=(const Future& o) {
    if (this != &o) {
      Count(-1);
      s_ = o.s_;
      Count(+1);
    }
    return *this;
  }
  Future& operator=(Future&& o) noexcept {
    if (this != &o) {
      Count(-1);
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Future() { Count(-1); }

  bool Valid() const { return s_ != nullptr; }
  bool IsDone() const { return s_ && s_->done; }
  bool HasError() const { return s_ && s_->done && s_->error; }
  // The value of a completed future; rethrows a stored exception.
  const T& Value() const {
    if (s_->error) std::rethrow_exception(s_->error);
    return *s_->value;
  }
  std::exception_ptr Exception() const { return s_ ? s_->error : nullptr; }
  // The callbacks and waiting tasks registered and not yet run.
  size_t Waiting() const { return s_ ? s_->callbacks.size() : 0; }

  // Runs fn in a later turn once the future is complete, unless the registration is gone.
  Registration OnComplete(std::move_only_function<void()> fn) const { return Registration(s_, s_->Add(std::move(fn))); }

  class Awaiter {
   public:
    explicit Awaiter(Future f) : f_(std::move(f)) {}
    Awaiter(Awaiter&&) = delete;
    bool await_ready() const noexcept { return f_.s_->done; }
    void await_suspend(std::coroutine_handle<> h) {
      // Unregistered when the awaiting frame is destroyed before the result comes.
      reg_ = f_.OnComplete([h] { h.resume(); });
    }
    T await_resume() {
      reg_ = {};
      return f_.s_->Take();
    }

   private:
    Future f_;
    Registration reg_;
  };

  // co_await on a shared future copies the result; on the last one it moves it.
  Awaiter operator co_await() const& { return Awaiter(*this); }
  Awaiter operator co_await() && { return Awaiter(std::move(*this)); }

 private:
  friend class Completer<T>;
  template <class U>
  friend Future<std::optional<U>> WithTimeout(Future<U> f, Duration delay);
  void Count(int d) const {
    if (s_) s_->futures += d;
  }
  std::shared_ptr<State> s_;
};

namespace detail {

// Shared by the copies of one Completer: the last copy to go completes an open state with
// BrokenPromise.
template <class T>
struct CompleterLink {
  std::shared_ptr<FutureState<T>> s = std::make_shared<FutureState<T>>();
  CompleterLink() = default;
  CompleterLink(const CompleterLink&) = delete;
  ~CompleterLink() {
    auto state = std::move(s);
    auto broken = [state] {
      if (state->done) return;
      state->error = std::make_exception_ptr(BrokenPromise());
      state->Finish();
    };
    if (IsMainThread()) {
      broken();
    } else {
      Post(std::move(broken));
    }
  }
};

}  // namespace detail

template <class T>
class Completer {
 public:
  Completer() : l_(std::make_shared<detail::CompleterLink<T>>()) {}

  Future<T> future() const { return Future<T>(l_->s); }
  bool IsCompleted() const { return l_->s->done; }

  // Both return false when the completer was already completed.
  bool Complete(T value) const {
    auto& s = *l_->s;
    AssertMainThread("Completer::Complete");
    if (s.done) return false;
    s.value.emplace(std::move(value));
    s.Finish();
    return true;
  }
  bool CompleteException(std::exception_ptr e) const {
    auto& s = *l_->s;
    AssertMainThread("Completer::CompleteException");
    if (s.done) return false;
    s.error = std::move(e);
    s.Finish();
    return true;
  }
  // Completes with the outcome of another, completed future; moves the value when that
  // future is the last of its completer.
  bool CompleteFrom(Future<T> f) const {
    if (f.Exception()) return CompleteException(f.Exception());
    auto* state = f.s_.get();
    return Complete(state->Take());
  }

 private:
  std::shared_ptr<detail::CompleterLink<T>> l_;
};

template <class T>
Future<T> MakeReadyFuture(T value) {
  Completer<T> c;
  c.Complete(std::move(value));
  return c.future();
}

// The future's value, or none when it is not complete within the delay. Whichever comes
// first unregisters the other, so a future that never completes holds nothing.
template <class T>
Future<std::optional<T>> WithTimeout(Future<T> f, Duration delay) {
  using State = detail::FutureState<T>;
  Completer<std::optional<T>> c;
  if (f.IsDone()) {
    if (f.Exception()) {
      c.CompleteException(f.Exception());
    } else {
      c.Complete(std::optional<T>(f.s_->Take()));
    }
    return c.future();
  }
  struct Race {
    Completer<std::optional<T>> c;
    std::weak_ptr<State> source;
    Registration reg;
    Timer timer;
  };
  auto race = std::make_shared<Race>();
  race->c = c;
  race->source = f.s_;
  std::shared_ptr<State> state = f.s_;
  f = Future<T>();  // no handle of ours keeps the state or counts as a consumer
  ++state->takers;
  std::weak_ptr<Race> weak = race;
  race->reg = Registration(state, state->Add([weak, state_w = race->source] {
    auto r = weak.lock();
    auto s = state_w.lock();
    if (!r || !s) return;
    r->timer.Cancel();
    std::optional<T> value;
    std::exception_ptr error = s->error;
    if (!error) value.emplace(s->Take());
    --s->takers;
    auto done = r->c;
    r->reg = {};
    if (error) {
      done.CompleteException(error);
    } else {
      done.Complete(std::move(value));
    }
  }));
  // The timer owns the race until either side ends it.
  race->timer = Timer(delay, [race]() mutable {
    if (auto s = race->source.lock()) --s->takers;
    race->reg = {};
    race->c.Complete(std::nullopt);
    race.reset();
  });
  return c.future();
}

// A main-loop timer as an awaitable: completes after the delay. A zero delay lets the loop
// run once.
Future<Unit> Delay(Duration delay);

}  // namespace zelk::ui
