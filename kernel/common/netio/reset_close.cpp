#include "kernel/common/netio/reset_close.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk::netio {

namespace {

// Resets the socket when it goes, also when its wait is torn down with the runtime.
class ResetOnClose {
 public:
  explicit ResetOnClose(int fd) : fd_(fd) {}
  ResetOnClose(ResetOnClose&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ResetOnClose(const ResetOnClose&) = delete;
  ResetOnClose& operator=(const ResetOnClose&) = delete;
  ResetOnClose& operator=(ResetOnClose&&) = delete;
  ~ResetOnClose() {
    if (fd_ < 0) return;
    linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd_);
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Whether the connection is already over: the peer reset it (or it failed otherwise) and the
// socket is closed. Such a socket still reports the bytes that were unacknowledged when it
// ended, and none of them will ever be acknowledged.
bool ConnectionOver(int fd) {
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error != 0) return true;
  tcp_info info{};
  len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && len >= sizeof info.tcpi_state &&
         info.tcpi_state == TCP_CLOSE;
}

// Bytes written and not yet acknowledged by the peer, 0 once the connection is over; -1 when
// the socket cannot tell (an MPTCP socket on a kernel without the query), which is waited out
// like a stalled queue rather than taken for an empty one.
int Unacknowledged(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return ConnectionOver(fd) ? 0 : -1;
  if (queued != 0 && ConnectionOver(fd)) return 0;
  return queued;
}

Task<void> WaitForAcknowledgement(ResetOnClose socket, ResetBounds bounds) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const TimePoint give_up = Clock::now() + bounds.limit;
  TimePoint last_progress = Clock::now();
  Duration poll = bounds.poll_first;
  int lowest = Unacknowledged(socket.Get());
  while (lowest != 0) {
    timer.expires_after(poll);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) break;
    const TimePoint now = Clock::now();
    if (const int queued = Unacknowledged(socket.Get()); queued >= 0 && (lowest < 0 || queued < lowest)) {
      lowest = queued;
      last_progress = now;
    }
    if (now >= give_up || now - last_progress >= bounds.stall) break;
    poll = std::min(poll * 2, bounds.poll_max);
  }
}

}  // namespace

void ResetOnceAcknowledged(int fd, const boost::asio::any_io_executor& ex, ResetBounds bounds) {
  ResetOnClose socket(fd);
  if (Unacknowledged(fd) == 0) return;
  boost::asio::co_spawn(ex, WaitForAcknowledgement(std::move(socket), bounds), boost::asio::detached);
}

bool ArmResetIfAcknowledged(int fd) {
  if (Unacknowledged(fd) != 0) return false;
  linger reset{1, 0};
  return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) == 0;
}

void CloseWithReset(const ConnPtr& c) {
  (void)Innermost(c)->CloseWithReset();
  (void)c->Close();
}

}  // namespace zelk::netio
