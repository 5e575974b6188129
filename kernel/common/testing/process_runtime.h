// Test support: runs a task on a runtime that lives as long as the test process and waits for
// its value.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "kernel/common/runtime/runtime.h"

namespace zelk::testing {

// RunBlocking's pool thread still holds the awaiting task's executor for a moment after
// resuming it, so a private io_context torn down at once (RunTask) can race with it. Tasks
// that use the blocking pool run on a runtime that lives as long as the process.
template <class T>
T RunOnProcessRuntime(std::function<boost::asio::awaitable<T>()> make) {
  static Runtime* rt = [] {
    auto* r = new Runtime(1);
    r->Start();
    return r;
  }();
  std::promise<T> done;
  boost::asio::co_spawn(rt->MakeStrand(), make(), [&done](std::exception_ptr e, T v) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(v));
    }
  });
  return done.get_future().get();
}

}  // namespace zelk::testing
