/*
 * Tests registering, closing and emitting callbacks. Where an io_context is used, posted tasks
 * wait until the test thread calls run, so their number and order can be checked. A thread pool
 * serves the case where a callback changes the list from another thread.
 */
#include "kernel/common/utils/callback.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace zelk::utils {
namespace {

TEST(Callback, EmitRunsEachCallbackInItsOwnTaskInOrder) {
  boost::asio::io_context io;
  Callback<int> cb;
  std::vector<std::string> calls;
  auto a = cb.Register([&](int v) { calls.push_back("a" + std::to_string(v)); });
  auto b = cb.Register([&](int v) { calls.push_back("b" + std::to_string(v)); });

  cb.Emit(io.get_executor(), 7);
  EXPECT_TRUE(calls.empty());  // Emit does not wait for the callbacks
  EXPECT_EQ(io.run(), 2u);     // one task each
  EXPECT_EQ(calls, (std::vector<std::string>{"a7", "b7"}));
}

TEST(Callback, EmptyListStartsNothing) {
  boost::asio::io_context io;
  Callback<int> cb;
  cb.Emit(io.get_executor(), 1);
  // run returns the number of handlers it ran, so 0 shows that nothing was posted.
  EXPECT_EQ(io.run(), 0u);
}

TEST(Callback, CloseRemovesOnceAndNeverFails) {
  boost::asio::io_context io;
  Callback<int> cb;
  int a_calls = 0, b_calls = 0;
  auto a = cb.Register([&](int) { ++a_calls; });
  auto b = cb.Register([&](int) { ++b_calls; });
  EXPECT_TRUE(a->Close().has_value());
  // The first Close invalidated the stored iterator, so the second must not reach the list.
  EXPECT_TRUE(a->Close().has_value());
  EXPECT_EQ(cb.Len(), 1u);
  cb.Emit(io.get_executor(), 1);
  io.run();
  EXPECT_EQ(a_calls, 0);
  EXPECT_EQ(b_calls, 1);
}

TEST(Callback, CloserOutlivingTheListIsHarmless) {
  std::shared_ptr<callbackCloser<int>> closer;
  {
    Callback<int> cb;
    closer = cb.Register([](int) {});
  }
  // The list's state went with cb, so the weak pointer no longer locks and the erase is skipped.
  EXPECT_TRUE(closer->Close().has_value());
}

TEST(Callback, CallbackMayRegisterAndCloseWhileEmitsRun) {
  boost::asio::thread_pool pool(4);
  Callback<int> cb;
  std::atomic<int> hits{0};
  std::shared_ptr<callbackCloser<int>> self;
  std::promise<void> done;
  // The callback may remove its own registration because the task runs a copy of the function.
  // self is assigned before Emit, so the callback finds it set.
  self = cb.Register([&](int) {
    // Runs outside the list's lock: touching the list here must not deadlock.
    auto extra = cb.Register([](int) {});
    (void)extra->Close();
    (void)self->Close();
    if (++hits == 1) done.set_value();
  });
  cb.Emit(pool.get_executor(), 1);
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Waits for the task to finish before the counters are read.
  pool.join();
  EXPECT_EQ(hits.load(), 1);
  EXPECT_EQ(cb.Len(), 0u);
}

TEST(Callback, ThrowingCallbackDoesNotEscapeTheTask) {
  boost::asio::io_context io;
  Callback<int> cb;
  int after = 0;
  auto a = cb.Register([](int) { throw std::runtime_error("boom"); });
  auto b = cb.Register([&](int) { ++after; });
  cb.Emit(io.get_executor(), 1);
  EXPECT_NO_THROW(io.run());
  // The second callback was posted after the throwing one, so its run shows that only the first
  // task ended early.
  EXPECT_EQ(after, 1);
}

}  // namespace
}  // namespace zelk::utils
