// Event streams on the main loop. A StreamController feeds one stream; listeners get values,
// errors and the end in the order they were added, each in a later turn of the loop than the
// add. A broadcast stream delivers to the listeners present at the time of the add; a
// single-listener stream keeps everything until its first listener comes. Everything added in
// one turn of the loop goes out in one dispatch of the next, so a burst of events costs one
// post, not one per event.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "app/common/async/loop.h"
#include "app/common/error/error.h"

namespace zelk::ui {

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& o) noexcept : cancel_(std::exchange(o.cancel_, {})) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      Cancel();
      cancel_ = std::exchange(o.cancel_, {});
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Cancel(); }

  // Nothing is delivered to the listener after this, also what was already on its way.
  void Cancel() {
    if (auto c = std::exchange(cancel_, {})) c();
  }
  bool Active() const { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

template <class T>
class StreamController;

template <class T>
class Stream {
 public:
  using OnData = std::function<void(const T&)>;
  using OnError = std::function<void(const Error&)>;
  using OnDone = std::function<void()>;

  Stream() = default;

  Subscription Listen(OnData on_data, OnError on_error = {}, OnDone on_done = {}) const;
  bool Valid() const { return s_ != nullptr; }

 private:
  friend class StreamController<T>;
  struct Listener {
    OnData on_data;
    OnError on_error;
    OnDone on_done;
    bool active = true;
    uint64_t first = 0;  // the first event sequence number it is due
  };
  struct Done {};
  using Event = std::variant<T, Error, Done>;
  struct State : std::enable_shared_from_this<State> {
    bool broadcast = true;
    bool closed = false;
    bool had_listener = false;
    bool scheduled = false;
    uint64_t next_seq = 0;
    std::vector<std::shared_ptr<Listener>> listeners;
    std::deque<std::pair<uint64_t, Event>> queued;  // added, not yet dispatched
    std::deque<Event> pending;                      // single-listener streams before the first listener

    void Deliver(Event ev) {
      AssertMainThread("StreamController");
      if (!broadcast && !had_listener) {
        pending.push_back(std::move(ev));
        return;
      }
      if (listeners.empty()) {
        ++next_seq;
        return;
      }
      queued.emplace_back(next_seq++, std::move(ev));
      if (scheduled) return;
      scheduled = true;
      Post([self = this->shared_from_this()] { self->Dispatch(); });
    }

    void Dispatch() {
      scheduled = false;
      auto targets = listeners;
      // Events added by the listeners themselves go out in a later turn.
      for (size_t n = queued.size(); n > 0; --n) {
        auto [seq, ev] = std::move(queued.front());
        queued.pop_front();
        for (auto& l : targets) {
          if (!l->active || l->first > seq) continue;
          if (auto* v = std::get_if<T>(&ev)) {
            if (l->on_data) l->on_data(*v);
          } else if (auto* e = std::get_if<Error>(&ev)) {
            if (l->on_error) l->on_error(*e);
          } else {
            l->active = false;
            if (l->on_done) l->on_done();
          }
        }
        if (TurnOverBudget()) break;
      }
      if (!queued.empty() && !scheduled) {
        scheduled = true;
        Post([self = this->shared_from_this()] { self->Dispatch(); });
      }
    }
  };
  explicit Stream(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

template <class T>
class StreamController {
 public:
  explicit StreamController(bool broadcast = true) : s_(std::make_shared<State>()) { s_->broadcast = broadcast; }

  Stream<T> stream() const { return Stream<T>(s_); }
  bool IsClosed() const { return s_->closed; }
  bool HasListener() const { return !s_->listeners.empty(); }

  // Ignored once closed.
  void Add(T value) const {
    if (!s_->closed) s_->Deliver(typename Stream<T>::Event(std::in_place_index<0>, std::move(value)));
  }
  void AddError(Error e) const {
    if (!s_->closed) s_->Deliver(typename Stream<T>::Event(std::in_place_index<1>, std::move(e)));
  }
  void Close() const {
    if (s_->closed) return;
    s_->Deliver(typename Stream<T>::Event(std::in_place_index<2>));
    s_->closed = true;
  }

 private:
  using State = typename Stream<T>::State;
  std::shared_ptr<State> s_;
};

template <class T>
Subscription Stream<T>::Listen(OnData on_data, OnError on_error, OnDone on_done) const {
  auto l = std::make_shared<Listener>(Listener{std::move(on_data), std::move(on_error), std::move(on_done), true});
  AssertMainThread("Stream::Listen");
  auto s = s_;
  l->first = s->next_seq;
  if (s->closed && (s->broadcast || s->had_listener)) {
    // A closed stream only tells a new listener that it is done.
    Post([l] {
      if (l->active && l->on_done) l->on_done();
      l->active = false;
    });
    return Subscription([l] { l->active = false; });
  }
  s->listeners.push_back(l);
  if (!s->broadcast && !s->had_listener) {
    s->had_listener = true;
    auto pending = std::move(s->pending);
    s->pending.clear();
    for (auto& ev : pending) s->Deliver(std::move(ev));
  }
  s->had_listener = true;
  std::weak_ptr<State> ws = s;
  std::weak_ptr<Listener> wl = l;
  return Subscription([ws, wl] {
    auto st = ws.lock();
    auto li = wl.lock();
    if (li) li->active = false;
    if (!st || !li) return;
    std::erase(st->listeners, li);
  });
}

}  // namespace zelk::ui
