#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "kernel/common/cpus/cpus.h"
#include "kernel/common/runtime/blocking_pool.h"
#include "kernel/common/runtime/post_blocking.h"
#include "kernel/common/runtime/post_from_outside.h"
#include "kernel/common/runtime/runtime.h"

namespace zelk {
namespace {

using IoStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

// Posted work runs on a pool thread while the caller goes on: the caller releases it only
// after the post has returned.
TEST(PostBlocking, RunsOnAPoolThreadWithoutHoldingTheCaller) {
  std::promise<void> release;
  std::promise<std::thread::id> ran;
  auto released = release.get_future().share();
  PostBlocking([released, &ran] {
    released.wait();
    ran.set_value(std::this_thread::get_id());
  });
  release.set_value();
  auto on = ran.get_future();
  ASSERT_EQ(on.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(on.get(), std::this_thread::get_id());
}

TEST(NewStrandOf, MakesAFreshStrandOnTheIoContext) {
  boost::asio::io_context io;
  boost::asio::any_io_executor plain = io.get_executor();
  boost::asio::any_io_executor strand = boost::asio::make_strand(io.get_executor());
  for (const auto& ex : {plain, strand}) {
    auto made = NewStrandOf(ex);
    const auto* s = made.target<IoStrand>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(&s->context(), &io);
    EXPECT_NE(made, ex);
  }
}

// What a provider keeps to start its later checks on: destroyed after the io_context of the
// strand it came from, a kept strand would touch that context's freed strand service.
TEST(KeepableExecutorOf, IsThePlainExecutorAndOutlivesTheContext) {
  std::vector<boost::asio::any_io_executor> kept;
  {
    boost::asio::io_context io;
    const boost::asio::any_io_executor plain = io.get_executor();
    const boost::asio::any_io_executor strands[] = {
        plain, boost::asio::make_strand(io.get_executor()), boost::asio::make_strand(plain),
        boost::asio::make_strand(boost::asio::any_io_executor(boost::asio::make_strand(plain)))};
    for (const auto& ex : strands) {
      kept.push_back(KeepableExecutorOf(ex));
      EXPECT_EQ(kept.back(), plain);
    }
  }
  kept.clear();
}

TEST(IoContextOf, FindsTheIoContextBehindTrackedAndStrandExecutors) {
  boost::asio::io_context io;
  boost::asio::any_io_executor plain = io.get_executor();
  boost::asio::any_io_executor strand = boost::asio::make_strand(io.get_executor());
  for (const auto& ex : {plain, strand}) {
    EXPECT_EQ(IoContextOf(ex), &io);
    boost::asio::any_io_executor tracked = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
    EXPECT_EQ(IoContextOf(tracked), &io);
  }
  boost::asio::thread_pool pool(1);
  EXPECT_EQ(IoContextOf(pool.get_executor()), nullptr);
}

// The threads that run handlers posted to each executor, one post per executor.
std::set<std::thread::id> ThreadsRunning(const std::vector<boost::asio::any_io_executor>& executors) {
  std::mutex mu;
  std::set<std::thread::id> ids;
  std::vector<std::future<void>> done;
  for (const auto& ex : executors) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    boost::asio::post(ex, [&, p] {
      {
        std::lock_guard lock(mu);
        ids.insert(std::this_thread::get_id());
      }
      // Once the last value is set the caller returns and its locals are gone.
      p->set_value();
    });
  }
  for (auto& d : done) d.wait();
  return ids;
}

TEST(Runtime, NewStrandsGoRoundTheIoThreads) {
  Runtime rt(4);
  rt.Start();
  std::vector<boost::asio::any_io_executor> made, derived;
  for (int i = 0; i < 8; ++i) made.push_back(rt.MakeStrand());
  for (int i = 0; i < 8; ++i) derived.push_back(NewStrandOf(i % 2 ? rt.Executor() : made[0]));
  EXPECT_EQ(ThreadsRunning(made).size(), 4u);
  EXPECT_EQ(ThreadsRunning(derived).size(), 4u);
  // Every strand is one actor: all its handlers run on one thread.
  EXPECT_EQ(ThreadsRunning(std::vector<boost::asio::any_io_executor>(20, made[3])).size(), 1u);
  for (const auto& ex : made) EXPECT_NE(IoContextOf(ex), nullptr);
  rt.Stop();
}

// What the runtime's plain executor allows holds on every I/O thread, not only on the one
// that runs its context; other runtimes' threads and outside threads are not among them.
TEST(Runtime, EveryIoThreadCountsAsTheRuntimes) {
  Runtime rt(4), other(2);
  rt.Start();
  other.Start();
  std::vector<boost::asio::any_io_executor> strands;
  for (int i = 0; i < 4; ++i) strands.push_back(rt.MakeStrand());
  strands.push_back(other.MakeStrand());
  std::vector<std::future<bool>> on;
  for (const auto& ex : strands) {
    auto p = std::make_shared<std::promise<bool>>();
    on.push_back(p->get_future());
    boost::asio::post(ex, [&rt, p] { p->set_value(OnIoThreadOf(rt.IoContext())); });
  }
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(on[size_t(i)].get()) << "strand " << i;
  EXPECT_FALSE(on[4].get());
  EXPECT_FALSE(OnIoThreadOf(rt.IoContext()));
  other.Stop();
  rt.Stop();
}

// An actor that stays on a runtime's thread takes that thread's own executor (the thread runs
// one handler at a time), so all its handlers run there; behind a context of any other kind it
// gets a strand.
TEST(SerialExecutorHere, IsTheThreadsOwnExecutorOnARuntimeAndAStrandElsewhere) {
  Runtime rt(3);
  rt.Start();
  const auto strand = rt.MakeStrand();
  const auto here = SerialExecutorHere(strand);
  EXPECT_NE(here.target<boost::asio::io_context::executor_type>(), nullptr);
  EXPECT_EQ(IoContextOf(here), IoContextOf(strand));
  EXPECT_EQ(ThreadsRunning(std::vector<boost::asio::any_io_executor>(20, here)).size(), 1u);
  EXPECT_EQ(ThreadsRunning({here, strand}).size(), 1u);
  rt.Stop();

  boost::asio::io_context plain;
  const auto elsewhere = SerialExecutorHere(plain.get_executor());
  EXPECT_NE(elsewhere.target<IoStrand>(), nullptr);
  EXPECT_EQ(IoContextOf(elsewhere), &plain);
}

// Left to choose, a runtime runs one I/O thread per core the process may use, not per core of
// the machine.
TEST(Runtime, RunsAnIoThreadPerUsableCore) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  // All the cores but one (at least two threads all the same).
  const int keep = std::max(1, CPU_COUNT(&saved) - 1);
  cpu_set_t fewer;
  CPU_ZERO(&fewer);
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < keep; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &fewer);
      ++n;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof fewer, &fewer), 0);
  Runtime rt;
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(IoExecutorsOf(rt.Executor()).size(), static_cast<size_t>(std::max(2, keep)));
}

cpu_set_t AllowedHere() {
  cpu_set_t set;
  CPU_ZERO(&set);
  ::pthread_getaffinity_np(::pthread_self(), sizeof set, &set);
  return set;
}

cpu_set_t AllowedOn(const boost::asio::any_io_executor& ex) {
  std::promise<cpu_set_t> got;
  boost::asio::post(ex, [&got] { got.set_value(AllowedHere()); });
  return got.get_future().get();
}

// The CPUs of a thread that a fresh blocking pool starts for work posted from `ex`'s thread.
cpu_set_t AllowedOnPoolThreadStartedFrom(const boost::asio::any_io_executor& ex) {
  BlockingThreadPool pool(1, std::chrono::seconds(60));
  std::promise<cpu_set_t> got;
  boost::asio::post(ex, [&] { pool.Post([&got] { got.set_value(AllowedHere()); }); });
  return got.get_future().get();
}

// Left to choose, a runtime holds each I/O thread to a CPU of its own among those the process
// may use, where the listeners of a port steer clients by CPU; given a count, it leaves its
// threads to the system.
TEST(Runtime, HoldsEachIoThreadToACpuOfItsOwnWhenLeftToChoose) {
  const cpu_set_t mine = AllowedHere();
  if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "the process may use one CPU only";
  Runtime chosen;
  chosen.Start();
  std::set<int> cpus;
  for (const auto& ex : IoExecutorsOf(chosen.Executor())) {
    const int cpu = CpuOf(ex);
    const cpu_set_t set = AllowedOn(ex);
    if (!ReuseportSteersByIncomingCpu()) {
      EXPECT_EQ(cpu, -1);
      EXPECT_TRUE(CPU_EQUAL(&set, &mine));
      continue;
    }
    ASSERT_GE(cpu, 0);
    EXPECT_TRUE(CPU_ISSET(cpu, &mine)) << cpu;
    EXPECT_EQ(CPU_COUNT(&set), 1);
    EXPECT_TRUE(CPU_ISSET(cpu, &set)) << cpu;
    cpus.insert(cpu);
  }
  if (ReuseportSteersByIncomingCpu()) EXPECT_EQ(cpus.size(), static_cast<size_t>(CPU_COUNT(&mine)));
  chosen.Stop();

  Runtime given(2);
  given.Start();
  for (const auto& ex : IoExecutorsOf(given.Executor())) {
    EXPECT_EQ(CpuOf(ex), -1);
    cpu_set_t set = AllowedOn(ex);
    EXPECT_TRUE(CPU_EQUAL(&set, &mine));
  }
  given.Stop();
  boost::asio::io_context plain;
  EXPECT_EQ(CpuOf(plain.get_executor()), -1);
}

// A thread started from a held I/O thread runs on the CPUs the process may use when it
// starts, not on the one CPU of its starter, and follows the process when those change.
TEST(Runtime, ThreadsStartedFromAHeldIoThreadRunOnTheProcesssCpus) {
  ASSERT_EQ(::getpid(), static_cast<pid_t>(::gettid())) << "runs on the main thread";
  const cpu_set_t mine = AllowedHere();
  if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "the process may use one CPU only";
  if (!ReuseportSteersByIncomingCpu()) GTEST_SKIP() << "this kernel holds no I/O thread";
  Runtime rt;
  rt.Start();
  const auto ex = IoExecutorsOf(rt.Executor()).front();
  const int held = CpuOf(ex);
  ASSERT_GE(held, 0);

  cpu_set_t got = AllowedOnPoolThreadStartedFrom(ex);
  EXPECT_TRUE(CPU_EQUAL(&got, &mine));

  // The main thread narrowed to one CPU other than the held one: a new thread still starts,
  // on that CPU.
  int other = -1;
  for (int c = 0; c < CPU_SETSIZE && other < 0; ++c) {
    if (CPU_ISSET(c, &mine) && c != held) other = c;
  }
  cpu_set_t narrow;
  CPU_ZERO(&narrow);
  CPU_SET(other, &narrow);
  ASSERT_EQ(::sched_setaffinity(0, sizeof narrow, &narrow), 0);
  got = AllowedOnPoolThreadStartedFrom(ex);
  EXPECT_TRUE(CPU_EQUAL(&got, &narrow)) << CPU_COUNT(&got);
  ASSERT_EQ(::sched_setaffinity(0, sizeof mine, &mine), 0);
  rt.Stop();
}

// A cpuset of one CPU beside the process's own (a cgroup v1 cpuset, which needs root): a
// thread moved into it, and every thread it starts, may run on that CPU alone, and the system
// refuses to hold them to any other.
class OneCpuCpuset {
 public:
  explicit OneCpuCpuset(int cpu) {
    namespace fs = std::filesystem;
    const fs::path root = "/sys/fs/cgroup/cpuset";
    std::ifstream groups("/proc/self/cgroup");
    std::string line, own;
    while (std::getline(groups, line)) {
      if (const auto at = line.find(":cpuset:"); at != std::string::npos) own = line.substr(at + 8);
    }
    if (::geteuid() != 0 || own.empty() || !fs::exists(root / "cpuset.cpus")) return;
    const fs::path parent = root / fs::path(own).relative_path();
    dir_ = parent / ("zelk-runtime-" + std::to_string(::getpid()));
    std::error_code ec;
    if (!fs::create_directory(dir_, ec)) {
      dir_.clear();
      return;
    }
    std::string mems;
    std::ifstream(parent / "cpuset.mems") >> mems;
    ready_ = static_cast<bool>(std::ofstream(dir_ / "cpuset.mems") << mems << std::flush) &&
             static_cast<bool>(std::ofstream(dir_ / "cpuset.cpus") << cpu << std::flush);
  }
  ~OneCpuCpuset() {
    // A joined thread may leave the cpuset a moment after its join returns.
    for (int i = 0; !dir_.empty() && i < 200 && ::rmdir(dir_.c_str()) != 0 && errno == EBUSY; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool Ready() const { return ready_; }
  // Moves the calling thread in.
  bool Enter() const { return static_cast<bool>(std::ofstream(dir_ / "tasks") << ::gettid() << std::flush); }

 private:
  std::filesystem::path dir_;
  bool ready_ = false;
};

// A hold the system refuses at one start (the CPU is outside the cpuset for now) leaves that
// I/O thread unheld for this run only: the next start holds it to its CPU again.
TEST(Runtime, AHoldTheSystemRefusedIsTriedAgainAtTheNextStart) {
  const cpu_set_t mine = AllowedHere();
  if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "the process may use one CPU only";
  if (!ReuseportSteersByIncomingCpu()) GTEST_SKIP() << "this kernel holds no I/O thread";
  int first = 0;
  while (!CPU_ISSET(first, &mine)) ++first;
  OneCpuCpuset narrow(first);
  if (!narrow.Ready()) GTEST_SKIP() << "no cpuset of our own can be made (needs root and a cgroup v1 cpuset)";
  Runtime rt;
  const auto executors = IoExecutorsOf(rt.Executor());
  std::vector<int> planned;
  for (const auto& ex : executors) planned.push_back(CpuOf(ex));
  ASSERT_EQ(std::count(planned.begin(), planned.end(), -1), 0);

  // Started from a thread in the narrow cpuset: its I/O threads are born there, and only the
  // one planned for that CPU can be held.
  std::thread starter([&] {
    ASSERT_TRUE(narrow.Enter());
    rt.Start();
  });
  starter.join();
  for (size_t i = 0; i < executors.size(); ++i) {
    EXPECT_EQ(CpuOf(executors[i]), planned[i] == first ? first : -1) << "thread " << i;
  }
  rt.Stop();

  rt.Start();  // from this thread, with all of the process's CPUs
  for (size_t i = 0; i < executors.size(); ++i) {
    EXPECT_EQ(CpuOf(executors[i]), planned[i]) << "thread " << i;
    const cpu_set_t set = AllowedOn(executors[i]);
    EXPECT_EQ(CPU_COUNT(&set), 1) << "thread " << i;
    EXPECT_TRUE(CPU_ISSET(planned[i], &set)) << "thread " << i;
  }
  rt.Stop();
}

}  // namespace
}  // namespace zelk
