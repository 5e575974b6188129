// Test support: runs a coroutine to completion on a private io_context (on a strand, like a
// kernel actor) and returns its value; an exception inside it is rethrown to the test.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace zelk::testing {

// Runs a task without a value to its end on a strand of a private io_context; rethrows its
// exception. Defined in run_task.cpp, so that Asio's co_spawn machinery is instantiated once
// for every test rather than in each file that runs tasks (about 0.3 s of each unit's compile
// under the sanitizers).
void RunVoidTask(boost::asio::awaitable<void> task);

template <class T>
boost::asio::awaitable<void> StoreTaskValue(boost::asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

template <class F>
auto RunTask(F&& make_task) {
  using Awaitable = decltype(make_task());
  using T = typename Awaitable::value_type;
  if constexpr (std::is_void_v<T>) {
    RunVoidTask(std::forward<F>(make_task)());
  } else {
    std::optional<T> out;
    RunVoidTask(StoreTaskValue<T>(std::forward<F>(make_task)(), &out));
    return std::move(*out);
  }
}

}  // namespace zelk::testing

// gtest's ASSERT_* macros `return`, which a coroutine cannot: these end the task instead.
#define CO_ASSERT_TRUE(cond)                    \
  do {                                          \
    if (!(cond)) {                              \
      ADD_FAILURE() << "Expected true: " #cond; \
      co_return;                                \
    }                                           \
  } while (0)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
#define CO_ASSERT_EQ(a, b)                                 \
  do {                                                     \
    if (!((a) == (b))) {                                   \
      ADD_FAILURE() << "Expected equality: " #a " == " #b; \
      co_return;                                           \
    }                                                      \
  } while (0)
