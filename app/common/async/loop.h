// The UI's main loop: the default GMainContext. Everything that touches UI state runs there;
// other threads hand work to it with Post.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace zelk::ui {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

// Runs fn on the main loop in a later turn, after everything posted before it. Safe from any
// thread. Functions posted from one thread run in the order posted.
void Post(std::move_only_function<void()> fn);

// Whether the running dispatch of posts has used up its time budget: work that handles a
// batch stops there and posts the rest, which then runs after pending redraws.
bool TurnOverBudget();

// Creates the main loop's context (and the descriptor that wakes it) now. A thread that will
// post to the loop is started after this: GLib's own locks are invisible to the thread
// sanitizer, a thread start is not.
void EnsureMainContext();

// Runs fn on a worker thread. Safe from any thread.
void RunOnWorkerThread(std::move_only_function<void()> fn);

// The number of worker threads: the machine's hardware threads, at least 2 and at most 8.
unsigned WorkerThreadCount();

// Whether the caller runs on the main loop's thread: the thread that loaded the library.
bool IsMainThread();

// Debug builds stop the process when UI state is touched from another thread; NDEBUG builds
// check nothing.
#ifdef NDEBUG
inline void AssertMainThread(const char*) {}
#else
void AssertMainThread(const char* what);
#endif

// A one-shot main-loop timer. Destroying or cancelling it before it fires keeps fn from
// running. Created and cancelled on the main loop only.
class Timer {
 public:
  Timer() = default;
  Timer(Duration delay, std::move_only_function<void()> fn);
  ~Timer() { Cancel(); }
  Timer(Timer&& other) noexcept : id_(other.id_), fired_(std::move(other.fired_)) { other.id_ = 0; }
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void Cancel();
  bool Active() const { return id_ != 0; }

 private:
  unsigned id_ = 0;
  std::shared_ptr<bool> fired_;
};

}  // namespace zelk::ui
