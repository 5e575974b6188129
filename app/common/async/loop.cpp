#include "app/common/async/loop.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "app/common/print/print.h"

namespace zelk::ui {
namespace {

// The thread that runs static initialisation is the one that loads the library: the main
// loop's thread.
const std::thread::id kMainThread = std::this_thread::get_id();

// One FIFO drained by one idle source, so that posts keep their order: everything posted
// before a turn of the loop runs in that turn's one dispatch. The dispatch stops after a time
// budget and leaves the rest to the next turn, so a flood of posts cannot hold the loop away
// from higher-priority sources (input, frame clock) for longer than the budget.
constexpr auto kDrainBudget = std::chrono::milliseconds(4);

struct PostQueue {
  std::mutex mu;
  std::deque<std::move_only_function<void()>> items;
  bool scheduled = false;
};

// A queue that never empties would keep redraws (below the default priority) from running:
// after a frame's worth of back-to-back drains, the next one runs below redraw priority.
constexpr auto kBusyStreak = std::chrono::milliseconds(16);

// Only the main thread reads or writes these: the end of the running drain's budget, and
// since when drains have followed each other without the queue running empty.
TimePoint drain_deadline = TimePoint::max();
TimePoint busy_since{};

PostQueue& Queue() {
  static auto* q = new PostQueue;  // never destroyed: workers may post during exit
  return *q;
}

void RunGuarded(std::move_only_function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    commonPrint().log(std::string("Uncaught error on the main loop: ") + e.what(), PrintLevel::error);
  } catch (...) {
    commonPrint().log("Uncaught error on the main loop", PrintLevel::error);
  }
}

gboolean DrainQueue(gpointer);

// Other threads never call into GLib: they wake the main loop through this descriptor, whose
// watch the main thread attached, and the drain is attached there. (GLib's own locks are
// invisible to the thread sanitizer; a write and a read of a descriptor are not.)
std::atomic<int> wake_fd{-1};

guint AttachDrain(GSource* src, int priority) {
  g_source_set_priority(src, priority);
  g_source_set_callback(src, DrainQueue, nullptr, nullptr);
  const guint id = g_source_attach(src, g_main_context_default());
  g_source_unref(src);
  return id;
}

guint AttachDrain(int priority) { return AttachDrain(g_idle_source_new(), priority); }

// The drain of a flood waits below redraw priority so that pending redraws go first, but for a
// frame at most: something that stays ready above it on every turn (an animation whose frames
// take longer than a frame to draw, as on a slow machine) would otherwise hold back every post,
// and every task waiting on one, for as long as it runs. Main thread only.
guint flood_idle = 0;
guint flood_deadline = 0;

void AttachFloodDrain() {
  flood_idle = AttachDrain(G_PRIORITY_DEFAULT_IDLE);
  const auto frame = std::chrono::duration_cast<std::chrono::milliseconds>(kBusyStreak).count();
  flood_deadline = AttachDrain(g_timeout_source_new(static_cast<guint>(frame)), G_PRIORITY_DEFAULT);
}

// The flood drain that did not run is dropped once the other one runs (the one running removes
// itself on return).
void DropFloodDrain() {
  GSource* running = g_main_current_source();
  for (guint* id : {&flood_idle, &flood_deadline}) {
    if (*id != 0 && !(running && g_source_get_id(running) == *id)) g_source_remove(*id);
    *id = 0;
  }
}

gboolean DrainQueue(gpointer) {
  DropFloodDrain();
  PostQueue& q = Queue();
  std::deque<std::move_only_function<void()>> batch;
  {
    std::lock_guard lock(q.mu);
    batch.swap(q.items);
  }
  const auto started = Clock::now();
  if (busy_since == TimePoint{}) busy_since = started;
  drain_deadline = started + kDrainBudget;
  while (!batch.empty()) {
    auto fn = std::move(batch.front());
    batch.pop_front();
    RunGuarded(fn);
    if (!batch.empty() && TurnOverBudget()) break;
  }
  drain_deadline = TimePoint::max();
  std::lock_guard lock(q.mu);
  // What is left over goes ahead of what was posted meanwhile.
  for (auto it = batch.rbegin(); it != batch.rend(); ++it) q.items.push_front(std::move(*it));
  if (q.items.empty()) {
    q.scheduled = false;
    busy_since = {};
  } else if (Clock::now() - busy_since >= kBusyStreak) {
    // A flood: let pending redraws run first.
    AttachFloodDrain();
    busy_since = {};
  } else {
    AttachDrain(G_PRIORITY_DEFAULT);
  }
  return G_SOURCE_REMOVE;
}

// The jobs themselves travel through our own queue: its mutex orders each job's writes before
// the worker's reads in a way the thread sanitizer sees (GLib's own locks are not instrumented).
struct WorkQueue {
  std::mutex mu;
  std::deque<std::move_only_function<void()>> jobs;
};

WorkQueue& Work() {
  static auto* w = new WorkQueue;  // never destroyed: workers may run during exit
  return *w;
}

void WorkerEntry(gpointer, gpointer) {
  std::move_only_function<void()> fn;
  {
    WorkQueue& w = Work();
    std::lock_guard lock(w.mu);
    fn = std::move(w.jobs.front());
    w.jobs.pop_front();
  }
  try {
    fn();
  } catch (...) {
    commonPrint().log("Uncaught error on a worker thread", PrintLevel::error);
  }
}

gboolean OnWake(gint fd, GIOCondition, gpointer) {
  uint64_t count = 0;
  while (::read(fd, &count, sizeof(count)) < 0 && errno == EINTR) {
  }
  AttachDrain(G_PRIORITY_DEFAULT);
  return G_SOURCE_CONTINUE;
}

GThreadPool* Pool() {
  static GThreadPool* pool = [] {
    EnsureMainContext();
    return g_thread_pool_new(WorkerEntry, nullptr, static_cast<gint>(WorkerThreadCount()), FALSE, nullptr);
  }();
  return pool;
}

struct TimerData {
  std::move_only_function<void()> fn;
  std::shared_ptr<bool> fired;
};

gboolean TimerFire(gpointer data) {
  auto* d = static_cast<TimerData*>(data);
  *d->fired = true;
  auto fn = std::move(d->fn);
  if (fn) fn();
  return G_SOURCE_REMOVE;
}

void TimerFree(gpointer data) { delete static_cast<TimerData*>(data); }

}  // namespace

bool TurnOverBudget() { return Clock::now() >= drain_deadline; }

void EnsureMainContext() {
  static const bool ready = [] {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd >= 0) {
      g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, G_IO_IN, OnWake, nullptr, nullptr);
      wake_fd.store(fd);
    }
    return true;
  }();
  (void)ready;
}

bool IsMainThread() { return std::this_thread::get_id() == kMainThread; }

#ifndef NDEBUG
void AssertMainThread(const char* what) {
  if (IsMainThread()) return;
  std::fprintf(stderr, "%s called off the main loop's thread\n", what);
  std::abort();
}
#endif

unsigned WorkerThreadCount() {
  // Workers block (HTTP requests, joins, file reads): at least two, so that one slow job
  // does not hold up the next; no more than eight on a big machine.
  return std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
}

void Post(std::move_only_function<void()> fn) {
  PostQueue& q = Queue();
  bool schedule = false;
  {
    std::lock_guard lock(q.mu);
    q.items.push_back(std::move(fn));
    if (!q.scheduled) {
      q.scheduled = true;
      schedule = true;
    }
  }
  if (!schedule) return;
  int fd = wake_fd.load();
  if (IsMainThread() || fd < 0) {
    AttachDrain(G_PRIORITY_DEFAULT);
    return;
  }
  const uint64_t one = 1;
  while (::write(fd, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

void RunOnWorkerThread(std::move_only_function<void()> fn) {
  {
    WorkQueue& w = Work();
    std::lock_guard lock(w.mu);
    w.jobs.push_back(std::move(fn));
  }
  g_thread_pool_push(Pool(), GINT_TO_POINTER(1), nullptr);  // one wake-up per job
}

Timer::Timer(Duration delay, std::move_only_function<void()> fn) : fired_(std::make_shared<bool>(false)) {
  AssertMainThread("Timer");
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
  if (ms < 0) ms = 0;
  GSource* src = g_timeout_source_new(static_cast<guint>(ms));
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, TimerFire, new TimerData{std::move(fn), fired_}, TimerFree);
  id_ = g_source_attach(src, g_main_context_default());
  g_source_unref(src);
}

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Cancel();
    id_ = other.id_;
    fired_ = std::move(other.fired_);
    other.id_ = 0;
  }
  return *this;
}

void Timer::Cancel() {
  if (id_ == 0) return;
  if (fired_ && !*fired_) {
    GSource* src = g_main_context_find_source_by_id(g_main_context_default(), id_);
    if (src) g_source_destroy(src);
  }
  id_ = 0;
}

}  // namespace zelk::ui
