#include "kernel/common/netio/reset_close.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk::netio {

namespace {

// Bytes the socket has not had acknowledged yet; nullopt once it is closed or not a socket.
std::optional<int> Unacknowledged(const ConnPtr& inner) {
  auto handle = inner->NativeHandle();
  if (!handle) return std::nullopt;
  int queued = 0;
  if (::ioctl(handle.Get(), SIOCOUTQ, &queued) != 0) return std::nullopt;
  return queued;
}

}  // namespace

Task<void> CloseWithReset(ConnPtr c, ResetDrain drain) {
  ConnPtr inner = Innermost(c);
  auto queued = Unacknowledged(inner);
  if (queued && *queued > 0) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    auto now = Clock::now();
    const auto give_up = now + drain.limit;
    auto last_progress = now;
    int lowest = *queued;
    while (queued && *queued > 0) {
      now = Clock::now();
      if (now >= give_up || now - last_progress >= drain.stall) break;
      timer.expires_after(drain.poll);
      co_await timer.async_wait(boost::asio::use_awaitable);
      queued = Unacknowledged(inner);
      if (queued && *queued < lowest) {
        lowest = *queued;
        last_progress = Clock::now();
      }
    }
  }
  if (auto handle = inner->NativeHandle()) {
    linger reset{1, 0};
    ::setsockopt(handle.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  (void)c->Close();
}

}  // namespace zelk::netio
