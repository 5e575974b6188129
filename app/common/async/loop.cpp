#include "app/common/async/loop.h"

#include <glib.h>

#include <deque>
#include <mutex>

#include "app/common/print/print.h"

namespace zelk::ui {
namespace {

// One FIFO drained by one idle source at default priority, so that posts keep their order
// and run before lower-priority work such as redraws.
struct PostQueue {
  std::mutex mu;
  std::deque<std::function<void()>> items;
  bool scheduled = false;
};

PostQueue& Queue() {
  static auto* q = new PostQueue;  // never destroyed: workers may post during exit
  return *q;
}

gboolean DrainQueue(gpointer) {
  PostQueue& q = Queue();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(q.mu);
    batch.swap(q.items);
    q.scheduled = false;
  }
  for (auto& fn : batch) {
    try {
      fn();
    } catch (const std::exception& e) {
      commonPrint().log(std::string("Uncaught error on the main loop: ") + e.what(),
                        PrintLevel::error);
    } catch (...) {
      commonPrint().log("Uncaught error on the main loop", PrintLevel::error);
    }
  }
  return G_SOURCE_REMOVE;
}

void WorkerEntry(gpointer data, gpointer) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  try {
    (*fn)();
  } catch (...) {
    commonPrint().log("Uncaught error on a worker thread", PrintLevel::error);
  }
}

GThreadPool* Pool() {
  static GThreadPool* pool = g_thread_pool_new(WorkerEntry, nullptr, 16, FALSE, nullptr);
  return pool;
}

struct TimerData {
  std::function<void()> fn;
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

void Post(std::function<void()> fn) {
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
  if (schedule) {
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(src, DrainQueue, nullptr, nullptr);
    g_source_attach(src, g_main_context_default());
    g_source_unref(src);
  }
}

void RunOnWorkerThread(std::function<void()> fn) {
  auto* data = new std::function<void()>(std::move(fn));
  g_thread_pool_push(Pool(), data, nullptr);
}

Timer::Timer(Duration delay, std::function<void()> fn) : fired_(std::make_shared<bool>(false)) {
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
