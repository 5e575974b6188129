// The packets that a client's receive tasks took for one UDP association, waiting for its
// reader (of either version). Bounded like a socket's buffer: when the reader lags, newer
// packets are dropped rather than held without limit. Safe from any thread; one reader at a time.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "kernel/common/errors/error.h"
#include "kernel/common/net/deadline/deadline.h"
#include "kernel/common/net/notify/notify.h"

namespace zelk::tuic::types {

template <class P, size_t Capacity = 512>
class BasicInbox {
 public:
  static constexpr size_t kCapacity = Capacity;

  // False when the packet was dropped (the inbox is full or closed).
  bool Push(P p) {
    std::lock_guard lock(mu_);
    if (closed_ || packets_.size() >= kCapacity) return false;
    packets_.push_back(std::move(p));
    std::exchange(arrived_, notify::Signal::Make())->Close();
    return true;
  }

  // The next packet; ErrNetClosing() once closed, ErrTimeout() after the read deadline.
  netio::Task<Result<P>> Pop() {
    for (;;) {
      auto expired = deadline_.Wait();
      std::shared_ptr<notify::Signal> arrived;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return Fail(ErrNetClosing());
        if (expired->Closed()) co_return Fail(ErrTimeout());
        if (!packets_.empty()) {
          P p = std::move(packets_.front());
          packets_.pop_front();
          co_return p;
        }
        arrived = arrived_;
      }
      if (co_await notify::WaitAny({arrived, expired}) == notify::kCanceled) co_return Fail(ErrCanceled());
    }
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    packets_.clear();
    arrived_->Close();
  }
  void SetReadDeadline(TimePoint t) { deadline_.Set(t); }

 private:
  std::mutex mu_;
  std::deque<P> packets_;
  bool closed_ = false;
  std::shared_ptr<notify::Signal> arrived_ = notify::Signal::Make();  // closed by the next packet
  deadline::PipeDeadline deadline_;
};

// A client's associations by id, each with its inbox.
template <class Id, class P>
class BasicInputs {
 public:
  using InboxPtr = std::shared_ptr<BasicInbox<P>>;
  // Registers a new inbox under the first id `draw` gives that is free.
  template <class Draw>
  std::pair<Id, InboxPtr> Add(Draw draw) {
    auto in = std::make_shared<BasicInbox<P>>();
    std::lock_guard lock(mu_);
    Id id;
    do {
      id = draw();
    } while (!inboxes_.emplace(id, in).second);
    return {id, in};
  }
  InboxPtr Find(Id id) {
    std::lock_guard lock(mu_);
    auto it = inboxes_.find(id);
    return it == inboxes_.end() ? nullptr : it->second;
  }
  void Erase(Id id) {
    std::lock_guard lock(mu_);
    inboxes_.erase(id);
  }
  // Every association ends with its connection, also those of a newer one.
  void CloseAll() {
    std::unordered_map<Id, InboxPtr> all;
    {
      std::lock_guard lock(mu_);
      all.swap(inboxes_);
    }
    for (auto& [id, in] : all) in->Close();
  }

 private:
  std::mutex mu_;
  std::unordered_map<Id, InboxPtr> inboxes_;
};

}  // namespace zelk::tuic::types
