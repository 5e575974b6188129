// The timer waits that most coroutines use, instantiated once in the precompiled headers that
// include this file (see pch_json_uses.h). Nothing calls this function.
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk::pch_detail {

inline boost::asio::awaitable<void> UseTimer(boost::asio::steady_timer& timer) {
  namespace asio = boost::asio;
  co_await timer.async_wait(asio::use_awaitable);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace zelk::pch_detail
