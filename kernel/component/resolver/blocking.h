// Blocking work bounded by a context: the work runs on the blocking pool; the awaiting task
// resumes with its result, or with the context's error as soon as the context ends first.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/context/context.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/common/runtime/runtime.h"

namespace zelk::resolver::detail {

template <class T>
boost::asio::awaitable<Result<T>> RunBlockingUnder(Context ctx, std::function<Result<T>()> fn) {
  if (!ctx.CanEnd()) co_return co_await RunBlocking(std::move(fn));
  if (auto err = ctx.Err()) co_return Fail(*err);
  struct Shared {
    std::mutex mu;
    std::optional<Result<T>> out;
  };
  auto shared = std::make_shared<Shared>();
  auto waker = notify::Waker::Make();
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(
      ex,
      [](std::shared_ptr<Shared> s, std::shared_ptr<notify::Waker> w,
         std::function<Result<T>()> f) -> boost::asio::awaitable<void> {
        Result<T> r = co_await RunBlocking(std::move(f));
        {
          std::lock_guard lock(s->mu);
          s->out.emplace(std::move(r));
        }
        w->Wake(0);
      }(shared, waker, std::move(fn)),
      boost::asio::detached);
  auto stop = ctx.AfterFunc([waker] { waker->Wake(1); });
  const int won = co_await waker->Wait();
  stop();
  std::lock_guard lock(shared->mu);
  if (won == 0 && shared->out) co_return std::move(*shared->out);
  co_return Fail(ctx.Err().value_or(ErrCanceled()));
}

}  // namespace zelk::resolver::detail
