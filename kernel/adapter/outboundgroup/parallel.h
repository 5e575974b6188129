// Runs a batch of tasks at once and waits for all of them: one task per member of a URL
// test, one per provider of a health check.
#pragma once

#include <cstddef>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace zelk::adapter::outboundgroup {

// Starts fn(0) ... fn(n - 1), each as its own task on `ex`, and completes when every one has
// ended. An exception inside one ends only that one.
boost::asio::awaitable<void> RunParallel(boost::asio::any_io_executor ex, size_t n,
                                         std::function<boost::asio::awaitable<void>(size_t)> fn);

}  // namespace zelk::adapter::outboundgroup
