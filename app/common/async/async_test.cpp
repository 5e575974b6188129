/*
 * Exercises the asynchronous building blocks on the GLib main loop: tasks, futures, streams,
 * timers, posts, task scopes and the worker pool. Cases start work, turn the loop with RunSync,
 * Wait or RunLoopUntil, then check the values and the order of events. Several check that nothing
 * happens before the loop turns, so a plain check straight after a call is part of what they
 * prove. Coroutines and callbacks often write to a case's locals, which must then live until that
 * work has ended or been destroyed.
 */
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include <glib.h>

#include <gtest/gtest.h>

#include "app/common/async/async.h"
#include "app/common/async/testing.h"

namespace zelk::ui {
namespace {

using namespace std::chrono_literals;
using testing::RunLoopUntil;
using testing::RunSync;

// The delay makes the task wait on a timer, so the sum arrives by way of the loop.
Task<int> Add(int a, int b) {
  co_await Delay(1ms);
  co_return a + b;
}

// Traced: 1 + 2 gives 3, then 3 + 10 gives 13. The second Add needs the first one's result, so the
// two run one after the other.
Task<int> Chain() {
  int x = co_await Add(1, 2);
  int y = co_await Add(x, 10);
  co_return y;
}

TEST(UiTask, AwaitsNestedTasksOnTheMainLoop) {
  auto v = RunSync(Chain());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 13);
}

Task<std::thread::id> WorkerHop() {
  auto worker_id = co_await OnWorker([] { return std::this_thread::get_id(); });
  // Runs after the co_await, so it sees the thread on which the coroutine was resumed.
  EXPECT_NE(worker_id, std::this_thread::get_id());  // resumed on the loop's thread
  co_return std::this_thread::get_id();
}

TEST(UiTask, OnWorkerRunsElsewhereAndResumesOnTheLoop) {
  auto main_id = std::this_thread::get_id();
  auto v = RunSync(WorkerHop());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, main_id);
}

// The co_await also makes this a coroutine: the exception is kept for whoever awaits the task. As
// a plain function it would throw from the call itself.
Task<int> Throws() {
  co_await Delay(0ms);
  throw std::runtime_error("boom");
}

Task<std::string> Catches() {
  try {
    co_await Throws();
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
  co_return std::string("none");
}

TEST(UiTask, ExceptionsReachTheAwaiter) { EXPECT_EQ(RunSync(Catches()).value(), "boom"); }

// Sets the flag only after the future has delivered, so the flag shows that the frame survived
// until then.
Task<int> AwaitsThenMarks(Future<int> f, bool* resumed) {
  int v = co_await f;
  *resumed = true;
  co_return v;
}

TEST(UiTask, RunSyncRethrowsAndKeepsATaskPastItsLimitRunning) {
  EXPECT_THROW(RunSync(Throws()), std::runtime_error);
  Completer<int> c;
  bool resumed = false;
  EXPECT_FALSE(RunSync(AwaitsThenMarks(c.future(), &resumed), 20ms).has_value());
  // The frame was not destroyed at the limit: it still hears of the result.
  c.Complete(7);
  // Waiting here also keeps resumed alive until the task has written to it.
  EXPECT_TRUE(RunLoopUntil([&] { return resumed; }, 10s));
}

TEST(UiFuture, CompletesOnceAndResumesEveryWaiterLater) {
  Completer<int> c;
  int seen = 0;
  // Captures nothing on purpose: a coroutine's parameters are kept in its frame, but captures stay
  // in the lambda object, which may be gone when the coroutine resumes.
  auto waiter = [](Future<int> f, int* out) -> Task<void> { *out += co_await f; };
  Spawn(waiter(c.future(), &seen));
  Spawn(waiter(c.future(), &seen));
  EXPECT_TRUE(c.Complete(5));
  // The second completion is refused and its 7 is lost; both waiters see 5, hence the 10 below.
  EXPECT_FALSE(c.Complete(7));
  EXPECT_EQ(seen, 0);  // never inside Complete
  ASSERT_TRUE(RunLoopUntil([&] { return seen == 10; }));
}

TEST(UiFuture, WithTimeoutYieldsNoneWhenLate) {
  // Stays alive throughout the wait: a completer that goes away would end the future with
  // BrokenPromise instead of leaving it open.
  Completer<int> never;
  auto start = Clock::now();
  // Two optionals: the outer one belongs to Wait and is empty if Wait gives up, the inner one to
  // WithTimeout and is empty when the 50 ms have passed.
  auto r = testing::Wait(WithTimeout(never.future(), 50ms));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  // Leaves 5 ms of room for timer rounding.
  EXPECT_GE(Clock::now() - start, 45ms);

  Completer<int> soon;
  auto f = WithTimeout(soon.future(), 5s);
  soon.Complete(3);
  auto r2 = testing::Wait(f);
  ASSERT_TRUE(r2 && r2->has_value());
  EXPECT_EQ(**r2, 3);
}

TEST(UiStream, BroadcastDeliversInOrderToListenersPresentAtTheAdd) {
  StreamController<int> ctl;
  std::vector<int> a, b;
  bool done = false;
  // The callbacks are, in order, for values, errors and the end of the stream.
  auto sa = ctl.stream().Listen([&](const int& v) { a.push_back(v); }, {}, [&] { done = true; });
  ctl.Add(1);
  // Listens after 1 was added but before the loop has turned. It still must not receive 1: who
  // gets an event is settled at the add, not at the delivery.
  auto sb = ctl.stream().Listen([&](const int& v) { b.push_back(v); });
  ctl.Add(2);
  ctl.Add(3);
  ctl.Close();
  ctl.Add(4);  // ignored
  // The end arrives after the values, so once done is set both lists are complete.
  ASSERT_TRUE(RunLoopUntil([&] { return done; }));
  EXPECT_EQ(a, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(b, (std::vector<int>{2, 3}));
}

TEST(UiStream, CancelStopsEventsAlreadyOnTheirWay) {
  StreamController<int> ctl;
  std::vector<int> got;
  auto s = ctl.stream().Listen([&](const int& v) { got.push_back(v); });
  ctl.Add(1);
  s.Cancel();
  // The event was added before the cancel, so the loop gets 20 ms in which a wrong delivery would
  // show.
  testing::RunLoopFor(20ms);
  EXPECT_TRUE(got.empty());
}

TEST(UiStream, SingleListenerStreamKeepsEventsUntilListened) {
  // Without broadcast, the value, the error and the end are all kept, and arrive in that order
  // once someone listens.
  StreamController<std::string> ctl(/*broadcast=*/false);
  ctl.Add("a");
  ctl.AddError(Error::State("x"));
  ctl.Close();
  std::vector<std::string> got;
  bool done = false;
  auto s = ctl.stream().Listen([&](const std::string& v) { got.push_back(v); },
                               [&](const Error& e) { got.push_back("error:" + e.Message()); }, [&] { done = true; });
  ASSERT_TRUE(RunLoopUntil([&] { return done; }));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "error:x"}));
}

TEST(UiLoop, PostsFromOtherThreadsKeepTheirOrder) {
  std::vector<int> got;
  std::thread t([&] {
    for (int i = 0; i < 100; ++i) Post([&got, i] { got.push_back(i); });
  });
  // All 100 posts are queued before the loop turns. The jobs run on the loop's thread, so got
  // needs no lock.
  t.join();
  ASSERT_TRUE(RunLoopUntil([&] { return got.size() == 100; }));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

// An animation whose frames take longer than a frame to draw keeps a source above idle
// priority ready on every turn. A drain lowered below redraws after a flood lets it draw first,
// then still runs what was posted.
TEST(UiLoop, PostsAfterAFloodStillRunWhileRedrawsStayReady) {
  // Shared: a post that never ran must not outlive the case's frame.
  struct Seen {
    int frames = 0;
    // Stays -1 until the second post has run, so a post that never ran also fails the check for
    // more than 0 frames.
    int framesBefore = -1;
    bool ran = false;
  };
  auto seen = std::make_shared<Seen>();
  // Returning G_SOURCE_CONTINUE keeps this source ready on every turn, standing in for an endless
  // animation.
  const guint animation = g_idle_add_full(
      G_PRIORITY_HIGH_IDLE + 20,  // GTK's redraw priority
      [](gpointer data) -> gboolean {
        ++static_cast<Seen*>(data)->frames;
        return G_SOURCE_CONTINUE;
      },
      seen.get(), nullptr);  // removed before the case ends
  // One job longer than the busy streak that posts another: the second waits in a flood.
  Post([seen] {
    // Posted before the sleep, so it is already waiting when the long job ends.
    Post([seen] {
      seen->ran = true;
      seen->framesBefore = seen->frames;
    });
    std::this_thread::sleep_for(40ms);
  });
  // An EXPECT, not an ASSERT: on failure the case must still go on to remove the source, which
  // holds a raw pointer to seen.
  EXPECT_TRUE(RunLoopUntil([&] { return seen->ran; }, 10s)) << "the post waits for the animation to end";
  EXPECT_GT(seen->framesBefore, 0) << "pending redraws go first";
  g_source_remove(animation);
}

TEST(UiLoop, CancelledTimerNeverFires) {
  bool fired = false;
  {
    Timer t(5ms, [&] { fired = true; });
    t.Cancel();
  }
  // The same delay as the cancelled timer; the 30 ms of loop time are well past the moment either
  // would fire.
  Timer kept(5ms, [&] {});
  testing::RunLoopFor(30ms);
  EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace zelk::ui

namespace zelk::ui {
namespace {

using namespace std::chrono_literals;
using testing::RunLoopFor;
using testing::RunLoopUntil;

// A page that refreshes itself in the background and may be deleted at any time.
struct Page {
  int refreshed = 0;
  // Points outside the page, so it can be read after the page has been deleted.
  bool* frame_gone;
  TaskScope scope;  // last: its tasks go before the members they use

  explicit Page(bool* gone) : frame_gone(gone) {}
  Task<void> Refresh(Future<int> data) {
    // Lives in the coroutine's frame. Its destructor runs when the task finishes and also when the
    // frame is destroyed while suspended, which is how the case sees the frame go.
    struct Mark {
      bool* gone;
      ~Mark() { *gone = true; }
    } mark{frame_gone};
    // Writes to the page after resuming, so the frame must never be resumed once the page is gone.
    refreshed += co_await data;
  }
};

TEST(UiTaskScope, DeletingTheOwnerDestroysItsSuspendedTasks) {
  Completer<int> data;
  bool frame_gone = false;
  auto page = std::make_unique<Page>(&frame_gone);
  page->scope.Spawn(page->Refresh(data.future()));
  // Start also gives a future for the result, Spawn does not. Both tasks belong to the scope and
  // both wait on data, hence the two counts of 2.
  auto result = page->scope.Start(page->Refresh(data.future()));
  EXPECT_EQ(page->scope.Running(), 2u);
  EXPECT_EQ(data.future().Waiting(), 2u);
  page.reset();  // deleted during its refresh
  EXPECT_TRUE(frame_gone);
  EXPECT_EQ(data.future().Waiting(), 0u);  // no resumption left behind
  data.Complete(5);
  RunLoopFor(20ms);  // under ASan a resumed frame would write into the freed page
  ASSERT_TRUE(RunLoopUntil([&] { return result.IsDone(); }));
  // The task was destroyed before it could give a result, so its future ends with BrokenPromise
  // instead of staying open.
  EXPECT_THROW(result.Value(), BrokenPromise);
}

TEST(UiTaskScope, FinishedTasksLeaveTheScope) {
  TaskScope scope;
  auto f = scope.Start(Add(2, 3));
  // The task is still waiting in Add's delay; it leaves the scope when it ends, without the scope
  // being destroyed.
  EXPECT_EQ(scope.Running(), 1u);
  ASSERT_TRUE(RunLoopUntil([&] { return f.IsDone(); }));
  EXPECT_EQ(f.Value(), 5);
  EXPECT_EQ(scope.Running(), 0u);
}

TEST(UiFuture, DroppedCompleterFailsItsWaiterWithBrokenPromise) {
  std::string seen;
  {
    // Goes at the end of this block without a result, while the task below is waiting on its
    // future.
    Completer<int> dropped;
    Spawn([](Future<int> f, std::string* out) -> Task<void> {
      try {
        co_await f;
        *out = "value";
      } catch (const BrokenPromise&) {
        *out = "broken";
      }
    }(dropped.future(), &seen));
  }
  ASSERT_TRUE(RunLoopUntil([&] { return !seen.empty(); }, 2s));
  EXPECT_EQ(seen, "broken");
}

#ifndef NDEBUG
TEST(UiFutureDeathTest, CompletingOffTheMainLoopStops) {
  // This style runs the death test in a newly started process, not in a bare fork, which matters
  // for a program that has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Completer<int> c;
  // The message has to match as well, so a death from another cause does not pass. The join keeps
  // the thread object from ending the process by itself.
  EXPECT_DEATH(
      {
        std::thread t([&] { c.Complete(1); });
        t.join();
      },
      "off the main loop");
}
#endif

// Counts copy constructions only: moves are not counted, and with assignment deleted there is no
// other way to copy a value unnoticed.
struct Counted {
  static inline int copies = 0;
  int v = 0;
  explicit Counted(int x) : v(x) {}
  Counted(const Counted& o) : v(o.v) { ++copies; }
  Counted(Counted&&) noexcept = default;
  Counted& operator=(const Counted&) = delete;
};

TEST(UiFuture, TheLastFutureMovesItsResultOut) {
  // The counter is static and keeps its value between cases and repeated runs.
  Counted::copies = 0;
  Completer<Counted> c;
  // Awaiting the moved future gives up the task's own handle. If that was the last one, the result
  // can be moved out; otherwise it must be copied.
  auto task = [](Future<Counted> f) -> Task<int> { co_return (co_await std::move(f)).v; };
  auto r = Start(task(c.future()));
  c.Complete(Counted(7));
  EXPECT_EQ(testing::Wait(r).value(), 7);
  EXPECT_EQ(Counted::copies, 0);

  Completer<Counted> shared;
  // A second handle to the same result: moving the value out would leave this one with an emptied
  // object, so exactly one copy is expected.
  Future<Counted> kept = shared.future();
  shared.Complete(Counted(8));
  EXPECT_EQ(testing::Wait(Start(task(kept))).value(), 8);  // another handle remains
  EXPECT_EQ(kept.Value().v, 8);
  EXPECT_EQ(Counted::copies, 1);
}

TEST(UiWorker, MoveOnlyCallablesAndResults) {
  auto owned = std::make_unique<int>(41);
  auto task = [](std::unique_ptr<int> p) -> Task<int> {
    // The lambda is mutable because it changes what its captured pointer owns. The pointer is a
    // capture, not a local, so returning it needs the explicit move. 41 becomes 42 on the worker.
    std::unique_ptr<int> r = co_await OnWorker([p = std::move(p)]() mutable {
      ++*p;
      return std::move(p);
    });
    co_return *r;
  };
  EXPECT_EQ(testing::RunSync(task(std::move(owned))).value(), 42);
}

TEST(UiWorker, PoolIsSizedFromTheMachine) {
  // 4 hardware threads give 4 workers, 16 give 8, and 1 gives 2. So does 0, which the library
  // returns when the number is unknown.
  const unsigned expected = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  EXPECT_EQ(WorkerThreadCount(), expected);
  // Jobs that block until 20 are running (or 200 ms pass) show how many threads there are.
  std::atomic<int> running{0}, peak{0};
  // Raised last in each job. The jobs use these locals by reference, so the case may not return
  // before it reaches 20.
  std::atomic<int> finished{0};
  // 20 is more than the largest pool of 8, so the whole pool is kept busy and running can never
  // reach 20; each job then holds its thread for its 200 ms.
  for (int i = 0; i < 20; ++i) {
    RunOnWorkerThread([&] {
      int now = ++running;
      int p = peak.load();
      // Raises peak to now unless another job has set it higher. A failed exchange loads the
      // current peak into p, so the comparison is made afresh.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      auto end = Clock::now() + 200ms;
      while (running.load() < 20 && Clock::now() < end) std::this_thread::sleep_for(1ms);
      --running;
      ++finished;
    });
  }
  while (finished.load() < 20) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(static_cast<unsigned>(peak.load()), expected);
}

TEST(UiFuture, WithTimeoutLeavesNothingOnAFutureThatNeverCompletes) {
  Completer<int> never;
  auto r = testing::Wait(WithTimeout(never.future(), 20ms));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  // The callback must leave with the timeout; otherwise repeated waits on a future that stays open
  // would pile up.
  EXPECT_EQ(never.future().Waiting(), 0u);

  Completer<int> soon;
  auto f = WithTimeout(soon.future(), 5s);
  soon.Complete(1);
  // value() opens Wait's optional; what remains is WithTimeout's own, which holds the 1.
  ASSERT_EQ(testing::Wait(f).value(), std::optional<int>(1));
}

TEST(UiFuture, FirstOfRemovesItsCallbacksFromTheOthers) {
  Completer<int> a;
  Completer<std::string> b;
  auto first = Start(FirstOf(a.future(), b.future()));
  // The loop has not turned yet: Start runs the task up to its first wait at once, so its callback
  // is already registered.
  EXPECT_EQ(a.future().Waiting(), 1u);
  b.Complete("b");
  // The result is the position of the future that finished first: b is the second argument, so 1.
  EXPECT_EQ(testing::Wait(first).value(), 1u);
  EXPECT_EQ(a.future().Waiting(), 0u);  // a wait that ended leaves nothing behind
}

TEST(UiStream, EventsOfOneTurnArriveInOneDispatch) {
  StreamController<int> ctl;
  std::vector<int> got;
  auto s = ctl.stream().Listen([&](const int& v) { got.push_back(v); });
  ctl.Add(-1);
  ASSERT_TRUE(RunLoopUntil([&] { return got.size() == 1; }));  // warm: no first-use costs below
  for (int i = 0; i < 200; ++i) ctl.Add(i);
  // A single turn that does not block: 200 events and the earlier -1 make 201, so one event per
  // turn would fail here.
  g_main_context_iteration(g_main_context_default(), FALSE);
  EXPECT_EQ(got.size(), 201u);
}

}  // namespace
}  // namespace zelk::ui
