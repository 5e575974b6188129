#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/common/async/async.h"
#include "app/common/async/testing.h"

namespace zelk::ui {
namespace {

using namespace std::chrono_literals;
using testing::RunSync;
using testing::RunLoopUntil;

Task<int> Add(int a, int b) {
  co_await Delay(1ms);
  co_return a + b;
}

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
  EXPECT_NE(worker_id, std::this_thread::get_id());  // resumed on the loop's thread
  co_return std::this_thread::get_id();
}

TEST(UiTask, OnWorkerRunsElsewhereAndResumesOnTheLoop) {
  auto main_id = std::this_thread::get_id();
  auto v = RunSync(WorkerHop());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, main_id);
}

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

TEST(UiTask, ExceptionsReachTheAwaiter) {
  EXPECT_EQ(RunSync(Catches()).value(), "boom");
}

TEST(UiFuture, CompletesOnceAndResumesEveryWaiterLater) {
  Completer<int> c;
  int seen = 0;
  auto waiter = [](Future<int> f, int* out) -> Task<void> { *out += co_await f; };
  Spawn(waiter(c.future(), &seen));
  Spawn(waiter(c.future(), &seen));
  EXPECT_TRUE(c.Complete(5));
  EXPECT_FALSE(c.Complete(7));
  EXPECT_EQ(seen, 0);  // never inside Complete
  ASSERT_TRUE(RunLoopUntil([&] { return seen == 10; }));
}

TEST(UiFuture, WithTimeoutYieldsNoneWhenLate) {
  Completer<int> never;
  auto start = Clock::now();
  auto r = testing::Wait(WithTimeout(never.future(), 50ms));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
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
  auto sa = ctl.stream().Listen([&](const int& v) { a.push_back(v); }, {}, [&] { done = true; });
  ctl.Add(1);
  auto sb = ctl.stream().Listen([&](const int& v) { b.push_back(v); });
  ctl.Add(2);
  ctl.Add(3);
  ctl.Close();
  ctl.Add(4);  // ignored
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
  testing::RunLoopFor(20ms);
  EXPECT_TRUE(got.empty());
}

TEST(UiStream, SingleListenerStreamKeepsEventsUntilListened) {
  StreamController<std::string> ctl(/*broadcast=*/false);
  ctl.Add("a");
  ctl.AddError(Error::State("x"));
  ctl.Close();
  std::vector<std::string> got;
  bool done = false;
  auto s = ctl.stream().Listen([&](const std::string& v) { got.push_back(v); },
                               [&](const Error& e) { got.push_back("error:" + e.Message()); },
                               [&] { done = true; });
  ASSERT_TRUE(RunLoopUntil([&] { return done; }));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "error:x"}));
}

TEST(UiLoop, PostsFromOtherThreadsKeepTheirOrder) {
  std::vector<int> got;
  std::thread t([&] {
    for (int i = 0; i < 100; ++i) Post([&got, i] { got.push_back(i); });
  });
  t.join();
  ASSERT_TRUE(RunLoopUntil([&] { return got.size() == 100; }));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(UiLoop, CancelledTimerNeverFires) {
  bool fired = false;
  {
    Timer t(5ms, [&] { fired = true; });
    t.Cancel();
  }
  Timer kept(5ms, [&] {});
  testing::RunLoopFor(30ms);
  EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace zelk::ui
