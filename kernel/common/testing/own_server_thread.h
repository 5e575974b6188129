// Test support: one thread that runs in-process servers on an io_context of its own until the
// test (or the benchmark program) ends.
#pragma once

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kernel/common/netio/conn.h"

namespace zelk::testing {

struct OwnServerThread {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};

  // Runs f on the thread and waits for its value.
  template <class F>
  auto On(F f) {
    return boost::asio::co_spawn(
               io, [f]() -> netio::Task<decltype(f())> { co_return f(); }, boost::asio::use_future)
        .get();
  }
  ~OwnServerThread() {
    work.reset();
    io.stop();
    thread.join();
  }
};

}  // namespace zelk::testing
