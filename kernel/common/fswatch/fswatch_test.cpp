/*
 * Runs the watcher against real files in a fresh temporary directory and records which path was
 * reported, when and on which thread. The tests cover merging bursts, renames, files created
 * later, closing at awkward moments, delivery through an executor and the errors of Start. Since
 * they depend on real time, they wait with a bound for what should happen and sleep past the quiet
 * time for what should not.
 */
#include "kernel/common/fswatch/fswatch.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>

namespace zelk::fswatch {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The stream closes on return, so one call can cause several events: create, modify and close
// after writing. The quiet time merges them.
void WriteFile(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::trunc);
  out << text;
}

// Records the callbacks of one watcher.
class Recorder {
 public:
  // The function captures this recorder, which must therefore outlive the watcher that uses it.
  std::function<void(const std::string&)> Callback() {
    return [this](const std::string& path) {
      std::lock_guard lock(mu_);
      calls_.push_back({path, Clock::now(), std::this_thread::get_id()});
      cv_.notify_all();
    };
  }
  struct Call {
    std::string path;
    Clock::time_point at;
    std::thread::id thread;
  };
  // Waits (up to a generous bound) for at least n calls.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // The count is checked before waiting too, so calls made earlier are not missed. Returns false
    // after five seconds.
    return cv_.wait_for(lock, 5s, [&] { return calls_.size() >= n; });
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    // Returns a copy, so the caller can read it without the lock while callbacks go on.
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

class FswatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/fswatch_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  Options Opts(std::vector<std::string> paths, std::chrono::milliseconds delay) {
    Options o;
    o.Paths = std::move(paths);
    o.Delay = delay;
    o.Callback = rec_.Callback();
    return o;
  }

  fs::path dir_;
  Recorder rec_;
};

TEST_F(FswatchTest, BurstOfWritesGivesOneCallbackAfterTheQuietTime) {
  auto file = dir_ / "a.txt";
  auto other = dir_ / "b.txt";
  WriteFile(file, "0");
  constexpr auto kDelay = 200ms;
  // A burst is writes that the watcher may see closer together than the quiet time. On a
  // loaded machine this thread can be held off the CPU for longer than that between two
  // writes, and the watcher then rightly reports twice: such a round says nothing and is
  // made again.
  for (int round = 0;; ++round) {
    ASSERT_LT(round, 5) << "no burst of writes closer together than " << kDelay.count() << " ms came in five rounds";
    // A recorder per round, declared before the watcher so that it is destroyed after it, and a
    // late callback of one round cannot count in the next.
    Recorder rec;
    Options o = Opts({file.string()}, kDelay);
    o.Callback = rec.Callback();
    Watcher w(std::move(o));
    ASSERT_TRUE(w.Start());
    Clock::time_point lastWrite, previousStart;
    Clock::duration widest{};
    for (int i = 0; i < 5; i++) {
      lastWrite = Clock::now();  // before the write: its event cannot come earlier
      WriteFile(file, std::to_string(i));
      WriteFile(other, "x");  // a neighbour that is not watched
      // The watcher sees this write at most this long after it saw the one before.
      if (i > 0) widest = std::max(widest, Clock::now() - previousStart);
      // Holds the time from before the write. The gap is measured from there to after the next
      // write, so it is the upper bound: a write begun at 0 ms and the next finished at 14 ms
      // count as 14.
      previousStart = lastWrite;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(rec.WaitFor(1));
    std::this_thread::sleep_for(2 * kDelay);  // a second callback would have come by now
    // A gap this wide allows two correct callbacks, so the count below would prove nothing.
    if (widest >= kDelay) continue;
    auto calls = rec.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, file.string());
    // The deadline counts from when the loop read the event, which is later than lastWrite.
    EXPECT_GE(calls[0].at - lastWrite, kDelay);
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());
    return;
  }
}

TEST_F(FswatchTest, ReplacedByRename) {
  auto file = dir_ / "cert.pem";
  WriteFile(file, "old");
  Watcher w(Opts({file.string()}, 50ms));
  ASSERT_TRUE(w.Start());
  auto tmp = dir_ / "cert.pem.tmp";
  WriteFile(tmp, "new");
  // Twice the quiet time. The directory is watched, so these events do arrive, but their name
  // matches no watched file.
  std::this_thread::sleep_for(100ms);  // the temporary file alone reports nothing
  EXPECT_TRUE(rec_.Calls().empty());
  // The rename event carries the target name, which is the watched one.
  fs::rename(tmp, file);
  ASSERT_TRUE(rec_.WaitFor(1));
  EXPECT_EQ(rec_.Calls()[0].path, file.string());
}

TEST_F(FswatchTest, FileCreatedLaterAndSeveralFilesAreReportedEachOnce) {
  auto a = dir_ / "a.pem";
  auto sub = dir_ / "sub";
  fs::create_directory(sub);
  auto b = sub / "b.pem";
  // Two directories, so two watch descriptors with one file each.
  Watcher w(Opts({a.string(), b.string()}, 50ms));
  ASSERT_TRUE(w.Start());
  WriteFile(a, "a");
  WriteFile(b, "b");
  ASSERT_TRUE(rec_.WaitFor(2));
  // Three quiet times, enough for a repeated report to show up.
  std::this_thread::sleep_for(150ms);
  auto calls = rec_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // Compared as a set, because the order of the two callbacks is not fixed.
  std::set<std::string> got{calls[0].path, calls[1].path};
  EXPECT_EQ(got, (std::set<std::string>{a.string(), b.string()}));
}

TEST_F(FswatchTest, NoCallbackAfterClose) {
  auto file = dir_ / "a.txt";
  Watcher w(Opts({file.string()}, 100ms));
  ASSERT_TRUE(w.Start());
  WriteFile(file, "x");
  auto start = Clock::now();
  w.Close();
  EXPECT_LT(Clock::now() - start, 1s);  // does not wait out the quiet time
  // Outlasts the 100 ms deadline that was pending when the watcher closed.
  std::this_thread::sleep_for(250ms);
  EXPECT_TRUE(rec_.Calls().empty());
  w.Close();  // idempotent
  // Closing is final: Start refuses a closed watcher even though it ran before.
  EXPECT_FALSE(w.Start());
}

TEST_F(FswatchTest, CloseWaitsForARunningCallback) {
  // Both ways of delivery take the same callback lock, which is what Close waits on.
  for (bool posted : {false, true}) {
    SCOPED_TRACE(posted ? "posted to an executor" : "on the watcher's thread");
    boost::asio::io_context io;
    // Keeps run() from returning while no handler is queued.
    auto guard = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto file = dir_ / (posted ? "posted.txt" : "own.txt");
    std::atomic<bool> entered{false}, finished{false};
    Options o;
    o.Paths = {file.string()};
    o.Delay = 10ms;
    o.Callback = [&](const std::string&) {
      entered = true;
      // Long enough for Close to arrive in the middle. If it did not wait, finished would still be
      // false below.
      std::this_thread::sleep_for(200ms);
      finished = true;
    };
    if (posted) o.Executor = io.get_executor();
    Watcher w(std::move(o));
    ASSERT_TRUE(w.Start());
    WriteFile(file, "x");
    auto start = Clock::now();
    while (!entered && Clock::now() - start < 5s) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(entered);
    w.Close();
    EXPECT_TRUE(finished);
    // Without this reset run() would go on and the join would block.
    guard.reset();
    runner.join();
  }
}

TEST_F(FswatchTest, CallbackMayCloseAndDropItsWatcher) {
  auto file = dir_ / "a.txt";
  std::unique_ptr<Watcher> w;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Options o;
  o.Paths = {file.string()};
  o.Delay = 10ms;
  o.Callback = [&](const std::string&) {
    std::lock_guard lock(mu);
    // The destructor runs Close on the watcher's own thread, which detaches instead of joining.
    // The thread's share of the state keeps this function object alive until it returns.
    w.reset();  // closes from inside its own callback
    done = true;
    cv.notify_all();
  };
  {
    // The callback takes the same lock, so it cannot touch w before the assignment and Start are
    // done.
    std::lock_guard lock(mu);
    w = std::make_unique<Watcher>(std::move(o));
    ASSERT_TRUE(w->Start());
  }
  WriteFile(file, "x");
  // Taken after the write: the callback needs this lock, and wait_for releases it while waiting.
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return done; }));
  EXPECT_EQ(w, nullptr);
}

TEST_F(FswatchTest, PostsToTheGivenExecutor) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto file = dir_ / "a.txt";
  Options o = Opts({file.string()}, 20ms);
  o.Executor = io.get_executor();
  Watcher w(std::move(o));
  ASSERT_TRUE(w.Start());
  WriteFile(file, "x");
  ASSERT_TRUE(rec_.WaitFor(1));
  // Shows that the callback ran on the thread inside io.run(), not on the watcher's.
  EXPECT_EQ(rec_.Calls()[0].thread, runner.get_id());
  w.Close();
  guard.reset();
  runner.join();
}

// An io_context's executor that counts what was queued through it, so that a test learns a
// callback was posted without running it.
class CountingExecutor {
 public:
  CountingExecutor(boost::asio::io_context& io, std::atomic<int>& queued) : io_(&io), queued_(&queued) {}
  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *io_; }
  // States that execute does not run the function inside the call, which posting relies on.
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  // Already non-blocking, so the requirement is met by the same executor and the counter is kept.
  CountingExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }
  template <class F>
  void execute(F&& f) const {
    // Asks the inner executor for the same promise; otherwise it could run the function at once
    // when called from a thread inside run().
    boost::asio::require(io_->get_executor(), boost::asio::execution::blocking.never).execute(std::forward<F>(f));
    queued_->fetch_add(1);  // counted once it is in the queue
  }
  friend bool operator==(const CountingExecutor& a, const CountingExecutor& b) noexcept {
    return a.io_ == b.io_ && a.queued_ == b.queued_;
  }

 private:
  boost::asio::io_context* io_;
  std::atomic<int>* queued_;
};

TEST_F(FswatchTest, PostedCallbackIsDroppedWhenClosedBeforeItRuns) {
  boost::asio::io_context io;  // not running yet: the posted callback waits in its queue
  std::atomic<int> queued{0};
  auto file = dir_ / "a.txt";
  Options o = Opts({file.string()}, 10ms);
  o.Executor = boost::asio::any_io_executor(CountingExecutor(io, queued));
  Watcher w(std::move(o));
  ASSERT_TRUE(w.Start());
  WriteFile(file, "x");
  // Waits up to about ten seconds for the handler to reach the queue, where it stays because
  // nothing runs the context.
  for (int i = 0; i < 1000 && queued.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(queued.load(), 1) << "the callback was posted";
  // Returns although a handler is still queued: no callback holds the lock, and the handler owns
  // its own share of the state.
  w.Close();
  // The handler does run, hence at least 1, but Run sees the closing flag and returns before the
  // callback. With no work guard, run() ends once the queue is empty.
  EXPECT_GE(io.run(), 1u);
  EXPECT_TRUE(rec_.Calls().empty()) << "a callback posted before the close does not run after it";
}

TEST_F(FswatchTest, BadPathsFailWithAClearError) {
  // A regular file, used below as if it were a directory so that the watch is refused.
  WriteFile(dir_ / "plain", "x");
  struct Case {
    std::vector<std::string> paths;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "fswatch: no paths to watch"},
      {{""}, "fswatch: not a file path: \"\""},
      {{(dir_ / "sub/").string()}, "fswatch: not a file path: \"" + (dir_ / "sub/").string() + "\""},
      {{(dir_ / "missing/a.pem").string()},
       "fswatch: watch " + (dir_ / "missing").string() + ": No such file or directory"},
      {{(dir_ / "plain/a.pem").string()}, "fswatch: watch " + (dir_ / "plain").string() + ": Not a directory"},
  };
  for (const auto& c : cases) {
    // Opts supplies a callback, so the failure can come only from the paths.
    Watcher w(Opts(c.paths, 10ms));
    auto r = w.Start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
  }
  Options none;
  // A valid path gets past the check for an empty list, so the missing callback is what fails.
  none.Paths = {(dir_ / "a").string()};
  Watcher w(std::move(none));
  auto r = w.Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "fswatch: no callback");
}

}  // namespace
}  // namespace zelk::fswatch
