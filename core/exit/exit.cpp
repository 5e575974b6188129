/*
 * Turns SIGINT or SIGTERM into an orderly end of the process. The watcher's coroutine waits for
 * one signal, awaits releaseOnExit, which runs the installed shutdown hook for a bounded time, and
 * then calls ExitProcess. The hooks sit behind a mutex and are copied out before use, so neither
 * is called with the lock held.
 */
#include "core/exit/exit.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/corelog/corelog.h"
#include "kernel/common/context/context.h"
#include "kernel/common/log/log.h"

namespace zelk::core {
namespace asio = boost::asio;

namespace {
std::mutex g_hooks_mu;
ShutdownHooks g_hooks;
}  // namespace

void SetShutdownHooks(ShutdownHooks hooks) {
  std::lock_guard lock(g_hooks_mu);
  g_hooks = std::move(hooks);
}

netio::Task<void> releaseOnExit(std::chrono::milliseconds limit) {
  ShutdownHooks hooks;
  {
    std::lock_guard lock(g_hooks_mu);
    hooks = g_hooks;
  }
  if (!hooks.is_initialized || !hooks.is_initialized() || !hooks.shutdown) co_return;
  auto done_pair = WithCancel(Context::Background());
  Context done = done_pair.first;
  CancelFunc mark_done = std::move(done_pair.second);
  auto ex = asio::make_strand(co_await asio::this_coro::executor);
  asio::co_spawn(
      ex,
      [](std::function<netio::Task<void>()> run, CancelFunc mark) -> netio::Task<void> {
        // The destructor marks the work done even when run() throws, so the waiter does not sit
        // out the whole limit after a failed clean-up.
        struct Mark {
          CancelFunc& m;
          ~Mark() { m(); }
        } marker{mark};
        co_await run();
      }(hooks.shutdown, std::move(mark_done)),
      asio::detached);
  auto bounded = WithTimeout(done, limit);
  // Ends when done is cancelled or the limit passes, whichever is first: with the default 3 s, a
  // clean-up of 1 s returns after 1 s and one of 5 s is left running.
  co_await bounded.first.Wait();
  bounded.second();
  if (!done.Done()) WriteStderrLine("[ERROR] core cleanup did not finish before exit");
}

void watchTermination(const asio::any_io_executor& ex) {
  // The set's handlers are installed here, on the caller's thread; a signal that comes before
  // the wait below starts is queued by the set.
  auto signals = std::make_unique<asio::signal_set>(ex, SIGINT, SIGTERM);
  asio::co_spawn(
      ex,
      [](std::unique_ptr<asio::signal_set> set) -> netio::Task<void> {
        auto [ec, sig] = co_await set->async_wait(asio::as_tuple(asio::use_awaitable));
        // A cancelled wait brings an error instead of a signal and must not end the process.
        if (ec) co_return;
        co_await releaseOnExit();
        ExitProcess(0);
      }(std::move(signals)),
      asio::detached);
}

void ExitProcess(int status) {
  log::Flush(std::chrono::seconds(1));  // _Exit skips the log's own flush at exit
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace zelk::core
