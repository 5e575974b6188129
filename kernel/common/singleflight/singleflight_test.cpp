/*
 * Drives a Group from plain threads, from tasks that share one io_context and from tasks on
 * separate ones. Many tests hold a call open with a Latch or a polling loop, use the joiner count
 * from GroupTestPeer to learn that the other callers have arrived, then let the call end. They
 * check the value, the error, the shared flag and whether the key is free again. That order
 * matters: a call released before its joiners are counted could end early, and a late caller would
 * then start a run of its own.
 */
#include "kernel/common/singleflight/singleflight.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/singleflight/test_support.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::singleflight {

// Reads the group's private map under the group's own lock. A caller raises dups in the same
// locked section in which it finds the call, so a count seen here means that the caller has
// joined, even if it has not suspended yet.
struct GroupTestPeer {
  // Callers that joined the key's current record after its starter; -1 when none is filed.
  template <class T>
  static int64_t Dups(Group<T>& g, const std::string& key) {
    std::lock_guard lock(g.s_->mu);
    auto it = g.s_->m.find(key);
    return it == g.s_->m.end() ? -1 : it->second->dups;
  }
};

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Polls pred about once a millisecond and gives up after limit, so a condition that is not met
// fails the test instead of hanging it. pred runs on the calling thread, and at least once.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

using testing::Await;
using testing::Sleep;

// Do from a plain test thread.
template <class T, class F>
typename Group<T>::Answer DoIn(Group<T>& g, const std::string& key, F fn) {
  // The calling thread blocks on a future while the task, and a plain fn inside it, runs on one of
  // the four threads of the shared pool.
  return Await(g.Do(key, std::move(fn)));
}

// An io_context run by one thread for the tasks that DoChan starts.
struct IoThread {
  asio::io_context io;
  // Keeps run() from returning while no task is queued. The member order counts: io and guard must
  // exist before th starts and calls run().
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread th{[this] { io.run(); }};
  ~IoThread() {
    // Without the guard, run() returns once the outstanding work is done, which lets the join
    // finish.
    guard.reset();
    th.join();
  }
};

TEST(SingleflightTest, ConcurrentCallersShareOneRun) {
  Group<int> g;
  std::atomic<int> runs{0};
  std::vector<std::tuple<int, std::optional<Error>, bool>> got(10);
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] {
      // Each thread writes its own element and is joined before the results are read, so got needs
      // no lock.
      got[i] = DoIn(g, "k", [&]() -> zelk::Result<int> {
        // This function blocks a pool thread while it polls. The nine joiners suspend instead of
        // blocking, so the remaining three threads are enough to bring them all in.
        ++runs;
        // Hold the call until the nine others have joined it.
        EXPECT_TRUE(WaitFor([&] { return GroupTestPeer::Dups(g, "k") == 9; }));
        return 7;
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (const auto& [v, err, shared] : got) {
    EXPECT_EQ(v, 7);
    EXPECT_FALSE(err);
    EXPECT_TRUE(shared);  // the starter too: dups is 9
  }
  EXPECT_EQ(GroupTestPeer::Dups(g, "k"), -1);  // the key is free again
}

TEST(SingleflightTest, LoneCallerIsNotShared) {
  Group<std::string> g;
  auto [v, err, shared] = DoIn(g, "k", []() -> zelk::Result<std::string> { return "x"; });
  EXPECT_EQ(v, "x");
  EXPECT_FALSE(err);
  EXPECT_FALSE(shared);

  // The first call freed the key, so this function runs instead of "x" being served again. A
  // failure fills the error slot and leaves the value default-made, here an empty string.
  auto [v2, err2, shared2] = DoIn(g, "k", []() -> zelk::Result<std::string> { return Fail(Error("no route")); });
  EXPECT_EQ(v2, "");
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2->Message(), "no route");
  EXPECT_FALSE(shared2);
}

TEST(SingleflightTest, DifferentKeysRunAtTheSameTime) {
  Group<int> g;
  std::atomic<int> inside{0};
  // inside reaches 2 only if both functions run at once. A group that ran its keys in turn would
  // leave the first function polling until WaitFor gives up, and its caller would get the "ran
  // alone" error.
  auto fn = [&]() -> zelk::Result<int> {
    ++inside;
    // Returns only once the other key's function is running too.
    if (!WaitFor([&] { return inside.load() == 2; })) return Fail(Error("ran alone"));
    return 1;
  };
  std::optional<Error> ea, eb;
  std::thread a([&] { ea = std::get<1>(DoIn(g, "a", fn)); });
  std::thread b([&] { eb = std::get<1>(DoIn(g, "b", fn)); });
  a.join();
  b.join();
  EXPECT_FALSE(ea);
  EXPECT_FALSE(eb);
}

TEST(SingleflightTest, StoreResultKeepsUntilForgetOrReset) {
  Group<int> g(true);
  // A plain int will do, as each DoIn returns before the next one starts.
  int runs = 0;
  auto fn = [&]() -> zelk::Result<int> { return ++runs; };
  auto failing = [&]() -> zelk::Result<int> {
    ++runs;
    return Fail(Error("load failed"));
  };
  // Nobody has joined when the first call ends, so its caller sees shared as false. The second
  // caller joins the kept call and gets the same 1 with shared as true.
  EXPECT_EQ(DoIn(g, "a", fn), std::make_tuple(1, std::optional<Error>{}, false));
  EXPECT_EQ(DoIn(g, "a", fn), std::make_tuple(1, std::optional<Error>{}, true));
  EXPECT_EQ(runs, 1);

  // A kept failure is served too, until the owner forgets it.
  auto [v, err, shared] = DoIn(g, "bad", failing);
  EXPECT_TRUE(err && !shared);
  // fn does not run here: the kept failure answers, and runs stays at 2, one for "a" and one for
  // "bad".
  EXPECT_EQ(std::get<1>(DoIn(g, "bad", fn))->Message(), "load failed");
  EXPECT_EQ(runs, 2);
  g.Forget("bad");
  EXPECT_EQ(std::get<0>(DoIn(g, "bad", fn)), 3);

  g.Forget("a");
  EXPECT_EQ(std::get<0>(DoIn(g, "a", fn)), 4);
  // With this, "a" is kept as 4 and "b" as 5. Reset drops both, so the next two calls run again
  // and give 6 and 7.
  DoIn(g, "b", fn);  // 5
  g.Reset();
  EXPECT_EQ(std::get<0>(DoIn(g, "a", fn)), 6);
  EXPECT_EQ(std::get<0>(DoIn(g, "b", fn)), 7);
}

TEST(SingleflightTest, ForgetDuringARunLeavesTheNewerCallAlone) {
  Group<int> g;
  Latch gate1, gate2;
  std::atomic<bool> second_started{false};
  std::tuple<int, std::optional<Error>, bool> ra, rb, rc;

  std::thread a([&] {
    ra = DoIn(g, "k", [&]() -> asio::awaitable<zelk::Result<int>> {
      co_await gate1.AsyncWait();
      co_return 1;
    });
  });
  // A count of 0 means that the first call is filed. Forgetting the key any sooner would erase
  // nothing, and the second thread would join the first call.
  ASSERT_TRUE(WaitFor([&] { return GroupTestPeer::Dups(g, "k") == 0; }));
  g.Forget("k");
  std::thread b([&] {
    rb = DoIn(g, "k", [&]() -> asio::awaitable<zelk::Result<int>> {
      second_started = true;
      co_await gate2.AsyncWait();
      co_return 2;
    });
  });
  // The newer call must be filed before the first one ends, so that the first one's Finish finds a
  // record under "k" that is not its own and has to leave it there.
  ASSERT_TRUE(WaitFor([&] { return second_started.load(); }));
  gate1.Release();
  a.join();
  EXPECT_EQ(ra, std::make_tuple(1, std::optional<Error>{}, false));

  // The first call's end did not free the key: a third caller joins the second call.
  EXPECT_EQ(GroupTestPeer::Dups(g, "k"), 0);
  // This function must not run: the third caller joins the second call, which raises dups to 1 and
  // gives both of them 2 with shared as true.
  std::thread c([&] { rc = DoIn(g, "k", []() -> zelk::Result<int> { return 3; }); });
  ASSERT_TRUE(WaitFor([&] { return GroupTestPeer::Dups(g, "k") == 1; }));
  gate2.Release();
  b.join();
  c.join();
  EXPECT_EQ(rb, std::make_tuple(2, std::optional<Error>{}, true));
  EXPECT_EQ(rc, std::make_tuple(2, std::optional<Error>{}, true));
}

TEST(SingleflightTest, DoChanThenDoShareTheValue) {
  IoThread io;
  Group<int> g;
  Latch gate;
  std::atomic<int> runs{0};
  auto ch = g.DoChan(io.io.get_executor(), "q", [&]() -> asio::awaitable<zelk::Result<int>> {
    ++runs;
    co_await gate.AsyncWait();
    co_return 42;
  });
  std::tuple<int, std::optional<Error>, bool> rd;
  // DoChan filed the key before it returned, so this caller joins even if the new task has not
  // begun, and its -1 is not used.
  std::thread d([&] { rd = DoIn(g, "q", []() -> zelk::Result<int> { return -1; }); });
  ASSERT_TRUE(WaitFor([&] { return GroupTestPeer::Dups(g, "q") == 1; }));
  EXPECT_FALSE(ch.TryReceive());
  gate.Release();
  d.join();
  EXPECT_EQ(rd, std::make_tuple(42, std::optional<Error>{}, true));
  // Finish releases the joiners before it sends to the channels, so the Do caller can be back
  // while the channel is still empty. Hence a wait here and not TryReceive.
  auto r = Await(ch.Receive());
  EXPECT_EQ(r.Val, 42);
  EXPECT_FALSE(r.Err);
  EXPECT_TRUE(r.Shared);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(GroupTestPeer::Dups(g, "q"), -1);
}

TEST(SingleflightTest, DoChanOnAKeptResultAnswersAtOnce) {
  IoThread io;
  Group<int> g(true);
  DoIn(g, "k", []() -> zelk::Result<int> { return 5; });
  auto ch = g.DoChan(io.io.get_executor(), "k", []() -> asio::awaitable<zelk::Result<int>> {
    ADD_FAILURE() << "must not run";
    co_return 0;
  });
  // No wait is needed: the kept call is already released, so DoChan fills the channel before it
  // returns.
  auto r = ch.TryReceive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Val, 5);
  EXPECT_TRUE(r->Shared);
}

TEST(SingleflightTest, FaultReachesEveryCallerAndFreesTheKey) {
  IoThread io;
  Group<std::string> g;
  Latch gate;
  std::vector<std::tuple<std::string, std::optional<Error>, bool>> joined(4);
  std::vector<std::thread> threads;
  std::thread starter([&] {
    joined[3] = DoIn(g, "k", [&]() -> asio::awaitable<zelk::Result<std::string>> {
      co_await gate.AsyncWait();
      throw std::runtime_error("boom");
    });
  });
  ASSERT_TRUE(WaitFor([&] { return GroupTestPeer::Dups(g, "k") == 0; }));
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] { joined[i] = DoIn(g, "k", []() -> zelk::Result<std::string> { return "never"; }); });
  }
  ASSERT_TRUE(WaitFor([&] { return GroupTestPeer::Dups(g, "k") == 3; }));
  // DoChan joins before it returns, so the gate can open right after it without another poll; dups
  // is then 4.
  auto ch =
      g.DoChan(io.io.get_executor(), "k", []() -> asio::awaitable<zelk::Result<std::string>> { co_return "never"; });
  gate.Release();
  starter.join();
  for (auto& t : threads) t.join();

  for (const auto& [v, err, shared] : joined) {
    EXPECT_EQ(v, "");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Kind(), ErrorKind::kFault);
    const auto& text = err->Message();
    // The searched text is 6 characters long, so a message longer than at + 6 has stack text after
    // the blank line.
    const auto at = text.find("boom\n\n");
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_GT(text.size(), at + 6) << "no stack text";
    EXPECT_TRUE(shared);
  }
  auto r = Await(ch.Receive());
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Kind(), ErrorKind::kFault);
  EXPECT_EQ(r.Val, "");

  // Free afterwards: the next caller runs its function.
  EXPECT_EQ(std::get<0>(DoIn(g, "k", []() -> zelk::Result<std::string> { return "ok"; })), "ok");
}

TEST(SingleflightTest, FaultInADoChanTask) {
  Group<int> g;
  auto r = zelk::testing::RunTask([&]() -> asio::awaitable<Result<int>> {
    auto ex = co_await asio::this_coro::executor;
    auto ch = g.DoChan(ex, "k", []() -> asio::awaitable<zelk::Result<int>> {
      throw std::logic_error("bad state");
      // Not reached, but it makes the lambda a coroutine, so the exception is raised when the
      // awaitable is awaited and not when the function is called.
      co_return 1;
    });
    co_return co_await ch.Receive();
  });
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Kind(), ErrorKind::kFault);
  EXPECT_NE(r.Err->Message().find("bad state\n\n"), std::string::npos);
  // The channel's owner started the call and nobody joined it, so dups is 0.
  EXPECT_FALSE(r.Shared);
  EXPECT_EQ(GroupTestPeer::Dups(g, "k"), -1);
}

TEST(SingleflightTest, ReceiveLosesARaceCleanly) {
  using namespace asio::experimental::awaitable_operators;
  Group<int> g;
  Latch gate;
  zelk::testing::RunTask([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ch = g.DoChan(ex, "k", [&]() -> asio::awaitable<zelk::Result<int>> {
      co_await gate.AsyncWait();
      co_return 9;
    });
    asio::steady_timer timer(ex, 20ms);
    // When one side finishes, the operator cancels the other and waits for it to end. The receive
    // is alternative 0 and the timer alternative 1.
    auto first = co_await (ch.Receive() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);  // the timer won; the receive was cancelled
    EXPECT_FALSE(ch.TryReceive());
    gate.Release();
    // The cancelled receive took nothing from the channel and did not stop the call, so a second
    // Receive on the same channel still gets the 9.
    auto r = co_await ch.Receive();
    EXPECT_EQ(r.Val, 9);
    EXPECT_FALSE(r.Err);
  });
}

// Every caller shares one single-threaded io_context with the call: joiners must suspend, or
// the call could never end.
TEST(SingleflightTest, ManyWaitersOnOneIoThread) {
  constexpr int kCallers = 200;
  asio::io_context io;
  Group<int> g;
  // Plain ints will do, as all the tasks run on this thread inside run_for.
  int runs = 0;
  int answered = 0;
  auto fn = [&]() -> asio::awaitable<zelk::Result<int>> {
    ++runs;
    co_await Sleep(20ms);
    co_return 7;
  };
  for (int i = 0; i < kCallers; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto [v, err, shared] = co_await g.Do("k", fn);
          EXPECT_EQ(v, 7);
          EXPECT_FALSE(err);
          EXPECT_TRUE(shared);
          ++answered;
        },
        asio::detached);
  }
  // Nothing has run io yet, so the tasks spawned above are only queued and DoChan is first to take
  // the key. All 200 callers then join its call, which is why each sees shared as true and fn runs
  // once.
  auto ch = g.DoChan(io.get_executor(), "k", fn);
  // Returns as soon as io has no work left; the ten seconds are only an upper limit.
  io.run_for(10s);
  EXPECT_EQ(answered, kCallers);
  EXPECT_EQ(runs, 1);
  auto r = ch.TryReceive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Val, 7);
  EXPECT_TRUE(r->Shared);
  EXPECT_EQ(GroupTestPeer::Dups(g, "k"), -1);
}

// A fault in the call reaches joiners on other threads, each resumed on its own executor.
TEST(SingleflightTest, FaultReachesWaitersOnTheirOwnExecutors) {
  IoThread runner, other;
  Group<int> g;
  Latch gate;
  std::atomic<int> done{0};
  std::vector<std::optional<Error>> errs(6);
  std::vector<char> on_own_thread(6, false);  // not vector<bool>: its bits share words
  auto call = [&](IoThread& where, int i) {
    asio::co_spawn(
        where.io,
        [&, i]() -> asio::awaitable<void> {
          auto [v, err, shared] = co_await g.Do("k", [&]() -> asio::awaitable<zelk::Result<int>> {
            co_await gate.AsyncWait();
            throw std::runtime_error("resolver broke");
          });
          errs[i] = err;
          // Read after the co_await, so it shows which thread resumed the task. The call ends on
          // runner's thread, and a joiner from other that was resumed right there would fail the
          // check.
          on_own_thread[i] = where.th.get_id() == std::this_thread::get_id();
          // Raised last: once the test reads 6 from this atomic, the plain writes to errs and
          // on_own_thread are visible to it.
          ++done;
        },
        asio::detached);
  };
  call(runner, 0);
  ASSERT_TRUE(WaitFor([&] { return GroupTestPeer::Dups(g, "k") == 0; }));
  // Callers 1, 3 and 5 join from other, 2 and 4 from runner, so waking is covered both across
  // threads and on the call's own thread.
  for (int i = 1; i < 6; ++i) call(i % 2 ? other : runner, i);
  ASSERT_TRUE(WaitFor([&] { return GroupTestPeer::Dups(g, "k") == 5; }));
  gate.Release();
  ASSERT_TRUE(WaitFor([&] { return done.load() == 6; }));
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(errs[i]);
    EXPECT_EQ(errs[i]->Kind(), ErrorKind::kFault);
    EXPECT_NE(errs[i]->Message().find("resolver broke\n\n"), std::string::npos);
    EXPECT_TRUE(on_own_thread[i]);
  }
}

// A joiner whose wait is cancelled leaves with ErrCanceled; the call and the other joiners go on.
TEST(SingleflightTest, CancelledWaiterLeavesTheCallRunning) {
  asio::io_context io;
  Group<int> g;
  Latch gate;
  asio::cancellation_signal cancel;
  std::optional<Group<int>::Answer> leader, quitter, stayer;
  auto fn = [&]() -> asio::awaitable<zelk::Result<int>> {
    co_await gate.AsyncWait();
    co_return 3;
  };
  // Makes the function of one task; out stays empty until Do has answered, which lets the test see
  // who is still waiting.
  auto call = [&](std::optional<Group<int>::Answer>& out) {
    return [&]() -> asio::awaitable<void> { out = co_await g.Do("k", fn); };
  };
  asio::co_spawn(io, call(leader), asio::detached);
  // Only this task is bound to the signal's slot, so the emit below reaches neither the leader nor
  // the other joiner.
  asio::co_spawn(io, call(quitter), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io, call(stayer), asio::detached);
  io.run_for(50ms);
  EXPECT_EQ(GroupTestPeer::Dups(g, "k"), 2);
  // Tasks started with co_spawn accept terminal cancellation by default, so the joiner needs no
  // setup of its own.
  cancel.emit(asio::cancellation_type::terminal);
  io.run_for(50ms);
  ASSERT_TRUE(quitter);
  EXPECT_EQ(std::get<1>(*quitter), ErrCanceled());
  EXPECT_FALSE(leader);
  gate.Release();
  io.run_for(1s);
  ASSERT_TRUE(leader && stayer);
  // A joiner that leaves does not lower dups, so it is still 2 when the call ends.
  EXPECT_EQ(*leader, Group<int>::Answer(3, std::nullopt, true));
  EXPECT_EQ(*stayer, Group<int>::Answer(3, std::nullopt, true));
}

// The call's task is destroyed with its io_context before the function ended: the joiners
// still get an answer, and nothing is kept under the key.
TEST(SingleflightTest, AbandonedCallAnswersItsWaiters) {
  IoThread other;
  Group<int> g(true);
  std::atomic<bool> answered{false};
  std::optional<Error> joiner_err;
  {
    asio::io_context doomed;
    asio::co_spawn(
        doomed,
        [&]() -> asio::awaitable<void> {
          co_await g.Do("k", []() -> asio::awaitable<zelk::Result<int>> {
            asio::steady_timer never(co_await asio::this_coro::executor, 1h);
            co_await never.async_wait(asio::use_awaitable);
            co_return 1;
          });
          ADD_FAILURE() << "the call cannot end";
        },
        asio::detached);
    // Time enough to file the key and suspend on the one-hour timer; the task is still unfinished
    // when run_for returns.
    doomed.run_for(20ms);
    asio::co_spawn(
        other.io,
        [&]() -> asio::awaitable<void> {
          joiner_err = std::get<1>(co_await g.Do("k", []() -> zelk::Result<int> { return 2; }));
          answered = true;
        },
        asio::detached);
    // The joiner must be counted before the block ends. Destroying doomed destroys the suspended
    // frame, whose FinishGuard calls Abandon and so wakes the joiner with ErrCanceled(). A caller
    // arriving later would find the key free and get 2 from its own function.
    ASSERT_TRUE(WaitFor([&] { return GroupTestPeer::Dups(g, "k") == 1; }));
  }
  ASSERT_TRUE(WaitFor([&] { return answered.load(); }));
  EXPECT_EQ(joiner_err, ErrCanceled());
  EXPECT_EQ(GroupTestPeer::Dups(g, "k"), -1);
  // With StoreResult on, a record left behind would be served here; a 4 that is not shared shows
  // that a new call ran.
  EXPECT_EQ(DoIn(g, "k", []() -> zelk::Result<int> { return 4; }), Group<int>::Answer(4, std::nullopt, false));
}

}  // namespace
}  // namespace zelk::singleflight
