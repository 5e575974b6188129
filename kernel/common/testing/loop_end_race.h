// Test support: ending something on another thread as an event loop is destroyed, unordered
// with the loop's end as a timer, a reload or another loop's thread would be, so that
// ThreadSanitizer sees what the end reaches of that loop.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kernel/common/context/context.h"
#include "kernel/common/runtime/loop_end.h"

namespace zelk::testing {

// When, in a loop's end, the other thread ends it.
enum class LoopEnding {
  kStopped,        // once the loop has stopped, on a loop whose end actions came before its strands
  kEndActionsRun,  // from an end action made after those of the case
  kQueueLetsGo,    // as the loop's queue destroys a handler posted before the loop went
};

inline const char* Describe(LoopEnding when) {
  static constexpr const char* kTexts[] = {
      "once the loop has stopped, its end actions made before its strands",
      "as the loop's end actions run",
      "as the loop's queue lets go of its handlers",
  };
  return kTexts[static_cast<int>(when)];
}

// Made before the loop and kept past it: Prepare as the loop is made, Arm once it has stopped
// with what the case waits on in it.
class EndOnAnotherThread {
 public:
  explicit EndOnAnotherThread(std::function<void()> end) : end_(std::move(end)) {}
  EndOnAnotherThread(const EndOnAnotherThread&) = delete;
  EndOnAnotherThread& operator=(const EndOnAnotherThread&) = delete;
  ~EndOnAnotherThread() {
    if (thread_.joinable()) thread_.join();
  }

  // Before anything else is made on the loop: its timers and sockets come before its strands,
  // as on a loop whose first listener or connection made them, so that the strands shut down
  // before what waits in the reactor goes; and for kStopped its end actions too.
  void Prepare(boost::asio::io_context& io, LoopEnding when) {
    (void)boost::asio::steady_timer(io);
    if (when == LoopEnding::kStopped) first_ = LoopEndAction(io.get_executor(), [] {});
  }

  // `last`, if any, is let go among the loop's last handlers, after the end.
  void Arm(boost::asio::io_context& io, LoopEnding when, std::shared_ptr<void> last = nullptr) {
    struct Holder {
      std::shared_ptr<void> last;
      std::shared_ptr<void> ending;  // let go first
    };
    Holder h{std::move(last), nullptr};
    if (when == LoopEnding::kQueueLetsGo) h.ending = std::shared_ptr<void>(nullptr, [this](void*) { RunAndWait(); });
    // Never run: the loop's queue destroys it as the loop goes. Posted before an end from
    // here, which would otherwise be ordered before it.
    if (h.last || h.ending) boost::asio::post(io, [h = std::move(h)] {});
    if (when == LoopEnding::kStopped) RunAndWait();
    if (when == LoopEnding::kEndActionsRun) action_ = LoopEndAction(io.get_executor(), [this] { RunAndWait(); });
  }

 private:
  // The end on a thread of its own, waited for on a flag read without ordering.
  void RunAndWait() {
    thread_ = std::thread([this] {
      end_();
      done_.store(true, std::memory_order_relaxed);
    });
    while (!done_.load(std::memory_order_relaxed)) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }

  std::function<void()> end_;
  std::atomic<bool> done_{false};
  std::thread thread_;
  LoopEndAction first_;
  LoopEndAction action_;
};

// A context ended on another thread at `when` as a loop of its own is destroyed: `start`
// makes on the loop what waits on the context (gtest failures stop it) and returns what its
// owner holds, which the owner lets go of as the loop ends, after the end. The loop runs
// until what `start` made waits.
inline void EndAContextAsTheLoopEnds(
    LoopEnding when, const std::function<std::shared_ptr<void>(boost::asio::io_context&, const Context&)>& start) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EndOnAnotherThread ending([&cancel] { cancel(); });
  std::shared_ptr<void> owned;
  LoopEndAction letGo;
  boost::asio::io_context io;
  ending.Prepare(io, when);
  owned = start(io, ctx);
  io.poll();
  ending.Arm(io, when);
  letGo = LoopEndAction(io.get_executor(), [&owned] { owned.reset(); });
}

}  // namespace zelk::testing
