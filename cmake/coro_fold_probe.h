// The header of the fold plugin's probe (cmake/ZelkCoroFold.cmake), precompiled with its code as
// the build's headers are, so that the probe unit only declares the awaiters' await_ready, as
// the build's units do: the standard's trivial awaiters, and Asio's awaitable and its frames'
// final suspension.
#include <coroutine>

#include <boost/asio/awaitable.hpp>

struct Probe {
  struct promise_type {
    Probe get_return_object() { return {}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() {}
  };
};

inline boost::asio::awaitable<int> Inner() { co_return 1; }
inline boost::asio::awaitable<void> Outer() { co_await Inner(); }
inline Probe Trivial() { co_return; }
