// Test support: one I/O thread for a test, which runs tasks on strands of its own and hands
// their values back to the test's thread.
#pragma once

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "kernel/common/netio/conn.h"

namespace zelk::testing {

// One I/O thread for a test.
class Loop {
 public:
  Loop() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Loop() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::any_io_executor Executor() { return io_.get_executor(); }
  boost::asio::any_io_executor Strand() { return boost::asio::make_strand(io_); }

  // Runs the task on a strand of the loop and waits for its value (at most 10 s).
  template <class T>
  T Run(netio::Task<T> task) {
    auto f = boost::asio::co_spawn(Strand(), std::move(task), boost::asio::use_future);
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      throw std::runtime_error("task timeout");
    }
    return f.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace zelk::testing
