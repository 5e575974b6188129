// Test support: runs a coroutine to completion on a private io_context (on a strand, like a
// kernel actor) and returns its value; an exception inside it is rethrown to the test.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace zelk::testing {

template <class F>
auto RunTask(F&& make_task) {
  boost::asio::io_context io;
  auto strand = boost::asio::make_strand(io);
  using Awaitable = decltype(make_task());
  using T = typename Awaitable::value_type;
  std::exception_ptr err;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(strand, std::forward<F>(make_task)(),
                          [&](std::exception_ptr e) { err = e; });
    io.run();
    if (err) std::rethrow_exception(err);
  } else {
    std::optional<T> out;
    boost::asio::co_spawn(strand, std::forward<F>(make_task)(),
                          [&](std::exception_ptr e, T v) {
                            err = e;
                            if (!e) out.emplace(std::move(v));
                          });
    io.run();
    if (err) std::rethrow_exception(err);
    return std::move(*out);
  }
}

}  // namespace zelk::testing

// gtest's ASSERT_* macros `return`, which a coroutine cannot: these end the task instead.
#define CO_ASSERT_TRUE(cond)                                  \
  do {                                                        \
    if (!(cond)) {                                            \
      ADD_FAILURE() << "Expected true: " #cond;               \
      co_return;                                              \
    }                                                         \
  } while (0)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
#define CO_ASSERT_EQ(a, b)                                                         \
  do {                                                                             \
    if (!((a) == (b))) {                                                           \
      ADD_FAILURE() << "Expected equality: " #a " == " #b;                          \
      co_return;                                                                   \
    }                                                                              \
  } while (0)
