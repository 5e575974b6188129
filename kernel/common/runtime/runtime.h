// The kernel's executor: one io_context per I/O thread, strands for independent actors spread
// over them, and a separate pool for blocking work (system resolver, file reads, running
// programs) that an I/O thread must never do itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}

namespace zelk {

class Runtime {
 public:
  // threads == 0 picks the number of cores the process may run on (at least 2).
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first I/O thread's io_context and its executor.
  boost::asio::io_context& IoContext();
  boost::asio::any_io_executor Executor();
  // A new strand, on the I/O threads in turn: the executor of one actor (a connection, a
  // listener...).
  boost::asio::any_io_executor MakeStrand();

  // Starts the I/O threads (idempotent; again after Stop()). Until Stop(), they run even with
  // no work queued.
  void Start();
  // Stops the io_contexts and joins the threads.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A new strand on the io_context behind `ex` (which may itself be a strand), for an actor that
// a task starts; behind a Runtime's executor, on its I/O threads in turn. Strands are made on
// the io_context's own executor, not on top of `ex`: a strand wrapped in another type-erased
// executor costs a shared allocation per copy.
boost::asio::any_io_executor NewStrandOf(const boost::asio::any_io_executor& ex);

// A new strand on the very io_context behind `ex`, never another thread's: for a connection
// that stays on the thread that accepted it.
boost::asio::any_io_executor NewStrandHere(const boost::asio::any_io_executor& ex);

// The executor of an actor that stays on the very thread behind `ex` (a connection accepted
// there, its accept loop). A runtime's io_context is run by exactly one thread, so its own
// executor already runs one handler at a time, and a strand on it would only add a hop through
// the queue to every completion; behind any other executor, a new strand there.
boost::asio::any_io_executor SerialExecutorHere(const boost::asio::any_io_executor& ex);

// The plain executor of each I/O thread of the Runtime behind `ex`, in order; empty when `ex`
// is not a Runtime's.
std::vector<boost::asio::any_io_executor> IoExecutorsOf(const boost::asio::any_io_executor& ex);

// The executor to remember for later work: the io_context's own executor behind `ex` (a strand
// is unwrapped), else `ex`. A kept strand holds a share of its io_context's strand service and
// cannot be destroyed after that io_context; the plain executor can.
boost::asio::any_io_executor KeepableExecutorOf(const boost::asio::any_io_executor& ex);

// The CPU that the I/O thread behind `ex` is held to, or -1 (not a runtime's, or not held).
int CpuOf(const boost::asio::any_io_executor& ex);

// True on every I/O thread of the Runtime that io belongs to, whichever thread's context it
// is: what a plain executor of the runtime's (not a strand) allows is the same on all of them.
bool OnIoThreadOf(boost::asio::io_context& io);

namespace detail {
boost::asio::awaitable<void> RunBlockingErased(std::function<void()> fn);
}

// Runs fn on the blocking pool and resumes the awaiting task on its own executor with fn's
// result. Exceptions thrown by fn are rethrown in the awaiting task.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> RunBlocking(F fn) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    std::function<void()> work = std::move(fn);
    co_await detail::RunBlockingErased(std::move(work));
  } else {
    std::optional<R> out;
    std::function<void()> work = [&] { out.emplace(fn()); };
    co_await detail::RunBlockingErased(std::move(work));
    co_return std::move(*out);
  }
}

}  // namespace zelk
