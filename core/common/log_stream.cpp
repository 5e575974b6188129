#include "core/common/log_stream.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/message/message.h"
#include "kernel/common/cpus/cpus.h"
#include "kernel/common/jsontext/json_text.h"

namespace zelk::core {

struct LogStream::State {
  Sink sink;
  std::mutex logStreamLock;
  // The current forwarder's subscription and cancel handle; empty while the stream is off.
  log::Subscription subscription;
  std::shared_ptr<std::atomic<bool>> cancel;

  // Under logStreamLock: ends the current forwarder and forgets its state.
  void StopLocked() {
    if (cancel) {
      cancel->store(true);
      cancel.reset();
    }
    if (subscription) {
      log::UnSubscribe(subscription);  // closes its queue, which wakes the forwarder
      subscription = {};
    }
  }
};

namespace {

// Runs on a thread of its own: the subscription's queue is a blocking one, and waiting on it
// must not hold an I/O thread.
void forwardLog(std::shared_ptr<LogStream::State> state, log::Subscription sub,
                std::shared_ptr<std::atomic<bool>> cancel) {
  while (!cancel->load()) {
    auto event = sub.Receive();
    if (!event || cancel->load()) break;
    // Read per event, so a changed level applies without restarting the stream.
    if (static_cast<int>(event->LogLevel) < static_cast<int>(log::Level())) continue;
    state->sink(*event);
  }
  std::lock_guard lock(state->logStreamLock);
  // A newer forwarder's state is not ours to end.
  if (state->subscription == sub) {
    log::UnSubscribe(sub);
    state->subscription = {};
    state->cancel.reset();
  }
}

}  // namespace

LogStream::LogStream(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

LogStream::~LogStream() { Stop(); }

void LogStream::Start() {
  log::Subscription sub;
  std::shared_ptr<std::atomic<bool>> cancel;
  {
    std::lock_guard lock(state_->logStreamLock);
    state_->StopLocked();
    cancel = std::make_shared<std::atomic<bool>>(false);
    sub = log::Subscribe();
    state_->subscription = sub;
    state_->cancel = cancel;
  }
  std::thread([state = state_, sub = std::move(sub), cancel = std::move(cancel)]() mutable {
    RunOnProcessCpus();
    forwardLog(std::move(state), std::move(sub), std::move(cancel));
  }).detach();
}

void LogStream::Stop() {
  std::lock_guard lock(state_->logStreamLock);
  state_->StopLocked();
}

bool LogStream::Running() const {
  std::lock_guard lock(state_->logStreamLock);
  return static_cast<bool>(state_->subscription);
}

LogStream& LogStream::Instance() {
  static auto* stream = new LogStream([](const log::Event& event) {
    MessageQueues::Instance().sendEncoded(kLogMessage, [event](std::string& out) {
      jsontext::Object o(out);
      o.Put("LogLevel", event.Type());
      o.Put("Payload", event.Payload);
      o.End();
    });
  });
  return *stream;
}

void handleStartLog() { LogStream::Instance().Start(); }
void handleStopLog() { LogStream::Instance().Stop(); }

}  // namespace zelk::core
