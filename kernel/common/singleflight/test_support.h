// Test support for the packages built on the latch: calls made from plain test threads run on
// one pool of I/O threads that lives as long as the test program, so that no io_context goes
// away while another thread still hands it a completion.
#pragma once

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace zelk::singleflight::testing {

class IoPool {
 public:
  explicit IoPool(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoPool() {
    guard_.reset();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

inline IoPool& SharedPool() {
  static IoPool pool(4);
  return pool;
}

// Runs a task on the shared pool and blocks the calling test thread, never an I/O thread,
// until it ended.
template <class T>
T Await(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(SharedPool().io(), std::move(task), boost::asio::use_future).get();
}

inline boost::asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace zelk::singleflight::testing
