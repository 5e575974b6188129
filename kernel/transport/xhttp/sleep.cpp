/*
 * Waits on a steady timer bound to the calling coroutine's executor, taking the outcome as an
 * error code so that an aborted wait doesn't throw.
 */
#include "kernel/transport/xhttp/sleep.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk::xhttp {

netio::Task<void> SleepFor(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace zelk::xhttp
