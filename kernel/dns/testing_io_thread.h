// Test support: an io_context on a thread of its own that outlives every client of a test,
// for upstreams whose connections keep living on strands of the executor that made them.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "kernel/common/context/context.h"
#include "kernel/dns/client.h"

namespace zelk::dns::testing {

class IoThread {
 public:
  IoThread() : thread_([this] { io_.run(); }) {}
  // Lets the posted closes of the clients run, then stops.
  ~IoThread() {
    work_.reset();
    auto ran = std::async(std::launch::async, [this] { thread_.join(); });
    if (ran.wait_for(std::chrono::seconds(5)) != std::future_status::ready) io_.stop();
  }

  // Runs the task on a new strand of the thread and waits for its value.
  template <class F>
  auto Run(F make_task) {
    using T = typename decltype(make_task())::value_type;
    std::promise<T> done;
    boost::asio::co_spawn(boost::asio::make_strand(io_), make_task(),
                          [&](std::exception_ptr, T v) { done.set_value(std::move(v)); });
    return done.get_future().get();
  }

  // One exchange bounded by timeout.
  Result<Msg> Ask(const ClientPtr& c, Msg q, Duration timeout = std::chrono::seconds(5)) {
    return Run([&]() -> Task<Result<Msg>> {
      auto [ctx, cancel] = WithTimeout(Context(), timeout);
      auto r = co_await c->ExchangeContext(ctx, q);
      cancel();
      co_return r;
    });
  }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      boost::asio::make_work_guard(io_)};
  std::thread thread_;
};

}  // namespace zelk::dns::testing
