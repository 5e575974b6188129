// Keeps a fault in a callback from ending the process: the threads that run callbacks (the
// I/O threads, the timer thread, whoever ends a context) log the exception and go on serving.
#pragma once

#include <exception>
#include <string_view>
#include <utility>

namespace boost::asio {
class io_context;
}

namespace zelk {

// Logs an exception that escaped `where` at the error level.
void LogFault(std::string_view where, std::exception_ptr e) noexcept;

// Runs fn; an exception it throws is logged instead of propagating.
template <class F>
void RunGuarded(std::string_view where, F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
  } catch (...) {
    LogFault(where, std::current_exception());
  }
}

// Runs io until it is stopped or runs out of work. A handler that throws is logged and the
// thread resumes running the others.
void RunServing(boost::asio::io_context& io, std::string_view where) noexcept;

}  // namespace zelk
