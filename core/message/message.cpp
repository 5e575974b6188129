#include "core/message/message.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/corelog/corelog.h"
#include "kernel/common/jsontext/json_text.h"

namespace zelk::core {
namespace asio = boost::asio;

struct MessageQueues::Waker {
  explicit Waker(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool woken = false;  // guarded by the queues' mutex
};

MessageQueues& MessageQueues::Instance() {
  static auto* q = new MessageQueues();
  return *q;
}

MessageJson DelayData(const std::string& url, const std::string& name, uint16_t delay) {
  MessageJson j = MessageJson::object();
  j["url"] = url;
  j["name"] = name;
  j["value"] = delay == 0 ? -1 : static_cast<int>(delay);
  return j;
}

MessageJson GeoUpdateData(const std::string& type, bool updating, bool skipped, const std::string& error) {
  MessageJson j = MessageJson::object();
  j["type"] = type;
  j["updating"] = updating;
  if (skipped) j["skipped"] = true;
  if (!error.empty()) j["error"] = error;
  return j;
}

void MessageQueues::sendMessage(std::string type, MessageJson data) {
  sendEncoded(std::move(type), [d = std::move(data)](std::string& out) {
    out += d.dump(-1, ' ', false, MessageJson::error_handler_t::replace);
  });
}

void MessageQueues::sendEncoded(std::string type, MessageWriter write) {
  {
    std::lock_guard lock(mu_);
    Message m{std::move(type), std::move(write)};
    if (m.type == kLoadedMessage || m.type == kGeoUpdateMessage) {
      if (queues_[kStatus].size() >= kQueueSize) return;  // status messages never push out others
      queues_[kStatus].push_back(std::move(m));
    } else {
      auto& q = queues_[(m.type == kLogMessage || m.type == kRequestMessage) ? kFeed : kDelay];
      bool queued = false;
      for (int attempt = 0; attempt < 4 && !queued; ++attempt) {
        if (q.size() < kQueueSize) {
          q.push_back(std::move(m));
          queued = true;
        } else if (!q.empty()) {
          q.pop_front();  // make room by dropping the oldest
        }
      }
      if (!queued) return;
    }
  }
  Wake();
}

bool MessageQueues::SleepingForTest() const {
  std::lock_guard lock(mu_);
  return waker_ && !waker_->woken;
}

bool MessageQueues::NextMessageWakesForTest() const {
  std::lock_guard lock(mu_);
  return waker_ && !waker_->woken && wake_at_ == 1;
}

void MessageQueues::Wake() {
  std::shared_ptr<Waker> w;
  {
    std::lock_guard lock(mu_);
    if (!waker_ || waker_->woken) return;
    if (queues_[kStatus].size() + queues_[kDelay].size() + queues_[kFeed].size() < wake_at_) return;
    waker_->woken = true;
    w = waker_;
  }
  wakes_.fetch_add(1, std::memory_order_relaxed);
  asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
}

std::optional<Message> MessageQueues::Take(int& fairness) {
  std::lock_guard lock(mu_);
  auto pop = [&](Queue q) {
    Message m = std::move(queues_[q].front());
    queues_[q].pop_front();
    return m;
  };
  if (!queues_[kStatus].empty()) return pop(kStatus);
  if (fairness >= 8) {
    fairness = 0;
    if (!queues_[kFeed].empty()) return pop(kFeed);
  }
  if (!queues_[kDelay].empty()) {
    ++fairness;
    return pop(kDelay);
  }
  if (!queues_[kFeed].empty()) {
    fairness = 0;
    return pop(kFeed);
  }
  return std::nullopt;
}

size_t MessageQueues::QueuedForTest(int queue) const {
  std::lock_guard lock(mu_);
  return queues_[queue].size();
}

std::string MessageQueues::EncodeBatch(std::vector<Message>& batch) {
  std::string out;
  out.reserve(batch.size() * 1024);  // a request event is 0.7-1 KiB
  out += R"({"method":"message","arguments":[)";
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i) out += ',';
    jsontext::Object item(out);
    item.Put("type", batch[i].type);
    auto& data = item.Key("data");
    if (batch[i].write) {
      batch[i].write(data);
    } else {
      data += "null";
    }
    item.End();
  }
  out += "]}";
  return out;
}

netio::Task<void> MessageQueues::runMessageBatcher(std::function<netio::Task<void>(std::string)> flush) {
  auto ex = co_await asio::this_coro::executor;
  auto waker = std::make_shared<Waker>(ex);
  // A batcher whose context ends while it sleeps leaves no waker behind: its timer must not
  // outlive that context in the queues.
  struct ForgetWaker {
    MessageQueues* q;
    ~ForgetWaker() {
      std::lock_guard lock(q->mu_);
      q->waker_.reset();
    }
  } forget{this};
  std::vector<Message> batch;
  batch.reserve(kBatchSize);
  TimePoint flush_at = TimePoint::max();
  // After a flush the batcher keeps a tick: what comes within the flush delay is taken at its
  // end without a wake-up (a steady stream, such as a request event a connection, costs a
  // wake-up only a full batch). A tick that finds nothing lets it sleep until a producer wakes
  // it.
  TimePoint tick_at = TimePoint::max();
  int fairness = 0;
  auto do_flush = [&]() -> netio::Task<void> {
    std::vector<Message> out;
    out.swap(batch);
    batch.reserve(kBatchSize);
    flush_at = TimePoint::max();
    tick_at = Clock::now() + kFlushDelay;
    std::string payload;
    try {
      payload = EncodeBatch(out);
    } catch (const std::exception& e) {
      logError("Message batch marshal error: {}", e.what());
      co_return;
    }
    co_await flush(std::move(payload));
  };
  for (;;) {
    auto m = Take(fairness);
    if (m) {
      if (batch.empty()) {
        // Taken at a tick, a message has waited its delay already.
        const auto now = Clock::now();
        flush_at = now >= tick_at ? now : now + kFlushDelay;
      }
      batch.push_back(std::move(*m));
      if (batch.size() >= kBatchSize) co_await do_flush();
      continue;
    }
    const auto now = Clock::now();
    if (!batch.empty() && now >= flush_at) {
      co_await do_flush();
      continue;
    }
    if (batch.empty() && now >= tick_at) tick_at = TimePoint::max();  // a tick that found nothing
    // Sleep until the batch is due, or the tick, or a producer wakes us: while a batch or a tick
    // waits, only for enough messages to fill a batch.
    {
      std::lock_guard lock(mu_);
      bool empty = queues_[0].empty() && queues_[1].empty() && queues_[2].empty();
      if (!empty) continue;
      waker->woken = false;
      waker->timer.expires_at(batch.empty() ? tick_at : flush_at);
      waker_ = waker;
      wake_at_ = batch.empty() ? (tick_at == TimePoint::max() ? 1 : kBatchSize) : kBatchSize - batch.size();
    }
    co_await waker->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(mu_);
      waker_.reset();
    }
  }
}

}  // namespace zelk::core
