// Throttling of the relay to the real site: a connection whose reads and writes each keep to R
// bits per second in steps of about 10 ms, so a prober cannot use the server as a fast pipe.
#pragma once

#include <cstdint>
#include <mutex>

#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"

namespace zelk::jls {

// Reservations in a row at a fixed bit rate: the n bytes asked for start at the end of the
// previous reservation (or now), so only sustained transfer waits.
class BitRateLimiter {
 public:
  explicit BitRateLimiter(uint64_t rateBps) : rate_bps_(rateBps) {}
  // Waits for n bytes; the context's end cancels the wait with its error.
  netio::Task<Result<void>> WaitN(Context ctx, size_t n);

 private:
  std::mutex mu_;
  uint64_t rate_bps_;
  TimePoint next_{};
};

// Bytes per step: R / 800 (10 ms of transfer), from 1 to 65536.
size_t BurstBytes(uint64_t rateBps);

class RateLimitedConn final : public netio::Conn {
 public:
  RateLimitedConn(netio::ConnPtr conn, uint64_t rateBps);
  ~RateLimitedConn() override;

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  Result<void> Close() override;
  Result<void> CloseWrite() override;
  bool SupportsCloseWrite() const override { return true; }
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

  size_t Burst() const { return burst_; }

 private:
  netio::ConnPtr conn_;
  Context ctx_;
  CancelFunc cancel_;
  BitRateLimiter read_limiter_;
  BitRateLimiter write_limiter_;
  size_t burst_;
};

// The connection itself for R = 0, else a RateLimitedConn over it.
netio::ConnPtr NewRateLimitedConn(netio::ConnPtr conn, uint64_t rateBps);

}  // namespace zelk::jls
