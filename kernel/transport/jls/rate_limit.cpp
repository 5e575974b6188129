/*
 * Paces a connection by booking time slots on a clock instead of counting tokens. Each direction
 * has its own BitRateLimiter, and RateLimitedConn cuts transfers into bursts and books each one.
 * Reads pay after the data arrives and writes pay before it is sent. Both wait on one private
 * context, which Close and the destructor cancel.
 */
#include "kernel/transport/jls/rate_limit.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk::jls {

// At 8,000,000 bits per second a step is 10,000 bytes; rates below 800 are raised to 1 byte, and
// from 52,428,800 upwards the step stays at 65,536.
size_t BurstBytes(uint64_t rateBps) { return static_cast<size_t>(std::clamp<uint64_t>(rateBps / 800, 1, 65536)); }

netio::Task<Result<void>> BitRateLimiter::WaitN(Context ctx, size_t n) {
  TimePoint start;
  {
    std::lock_guard lock(mu_);
    // Taking the later of the two times means idle time is not saved up. At 8,000,000 bits per
    // second, three back-to-back calls for 10,000 bytes start at 0, 10 and 20 ms.
    start = std::max(next_, Clock::now());
    // Floating point avoids integer overflow in the product. The rate must not be zero, which
    // NewRateLimitedConn ensures.
    const auto nanos =
        static_cast<int64_t>(static_cast<long double>(n) * 8 * 1e9 / static_cast<long double>(rate_bps_));
    next_ = start + std::chrono::nanoseconds(nanos);
  }
  if (start <= Clock::now()) co_return Result<void>{};
  if (auto err = ctx.Err()) co_return Fail(*err);
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, start);
  boost::system::error_code ec;
  // The lock is already released here, so other callers can book later slots while this one
  // sleeps.
  co_await (timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec)) || ctx.Wait());
  if (auto err = ctx.Err()) co_return Fail(*err);
  co_return Result<void>{};
}

RateLimitedConn::RateLimitedConn(netio::ConnPtr conn, uint64_t rateBps)
    : conn_(std::move(conn)), read_limiter_(rateBps), write_limiter_(rateBps), burst_(BurstBytes(rateBps)) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

RateLimitedConn::~RateLimitedConn() { cancel_(); }

netio::Task<Result<size_t>> RateLimitedConn::Read(std::span<std::byte> p) {
  // The size is known only after reading, so the wait delays the return and with it the caller's
  // next read.
  auto n = co_await conn_->Read(p.first(std::min(p.size(), burst_)));
  if (!n) co_return n;
  if (*n > 0) {
    if (auto w = co_await read_limiter_.WaitN(ctx_, *n); !w) co_return Fail(w.error());
  }
  co_return n;
}

netio::Task<Result<size_t>> RateLimitedConn::Write(std::span<const std::byte> p) {
  size_t done = 0;
  while (done < p.size()) {
    auto chunk = p.subspan(done, std::min(burst_, p.size() - done));
    if (auto w = co_await write_limiter_.WaitN(ctx_, chunk.size()); !w) co_return Fail(w.error());
    auto n = co_await conn_->Write(chunk);
    if (!n) co_return Fail(n.error());
    if (*n != chunk.size()) co_return Fail(Error("short write"));
    done += *n;
  }
  co_return done;
}

Result<void> RateLimitedConn::Close() {
  // Cancelling first wakes a Read or Write that is still waiting for its slot.
  cancel_();
  return conn_->Close();
}

Result<void> RateLimitedConn::CloseWrite() {
  if (conn_->SupportsCloseWrite()) return conn_->CloseWrite();
  return Close();
}

netio::ConnPtr NewRateLimitedConn(netio::ConnPtr conn, uint64_t rateBps) {
  if (rateBps == 0) return conn;
  return std::make_shared<RateLimitedConn>(std::move(conn), rateBps);
}

}  // namespace zelk::jls
