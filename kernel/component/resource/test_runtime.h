// Test support: a started Runtime whose io_context outlives the background tasks (pull loops,
// watcher callbacks) that a test's fetchers and providers leave behind.
#pragma once

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "kernel/common/runtime/runtime.h"

namespace zelk::resource::testing {

class TestRuntime {
 public:
  TestRuntime() : rt_(2) { rt_.Start(); }
  ~TestRuntime() { rt_.Stop(); }
  // Runs the task on a fresh strand and waits for its value.
  template <class F>
  auto Run(F&& make) {
    return boost::asio::co_spawn(rt_.MakeStrand(), std::forward<F>(make)(), boost::asio::use_future).get();
  }
  Runtime& runtime() { return rt_; }

 private:
  Runtime rt_;
};

}  // namespace zelk::resource::testing
