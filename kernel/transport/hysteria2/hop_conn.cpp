/*
 * Spreads datagrams for one server address over a list of ports while the caller keeps seeing that
 * single address. WriteTo swaps in the current port, and ReadFrom maps listed ports back. No timer
 * runs: a due hop happens on the next write, so an idle connection keeps its port.
 */
#include "kernel/transport/hysteria2/hop_conn.h"

#include <algorithm>
#include <mutex>

#include "kernel/common/utils/random.h"
#include "kernel/transport/hysteria2/wrapped_packet_conn.h"

namespace zelk::hysteria2 {
namespace {

class HopPacketConn final : public WrappedPacketConn {
 public:
  using Clock = std::chrono::steady_clock;

  HopPacketConn(netio::PacketConnPtr inner, netio::Addr server, HopOptions o)
      : WrappedPacketConn(std::move(inner)), server_(std::move(server)), o_(std::move(o)) {
    // Keeps the span in Hop from going negative, which would wrap in its unsigned cast.
    if (o_.max_interval < o_.min_interval) o_.max_interval = o_.min_interval;
    Hop(Clock::now());
  }

  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override {
    auto r = co_await inner_->ReadFrom(p);
    if (r && r->from.ip == server_.ip && std::find(o_.ports.begin(), o_.ports.end(), r->from.port) != o_.ports.end()) {
      r->from.port = server_.port;
    }
    co_return r;
  }

  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override {
    if (to.ip != server_.ip || to.port != server_.port) co_return co_await inner_->WriteTo(p, to);
    netio::Addr dest = to;
    {
      std::lock_guard lock(mu_);
      if (Clock::now() >= next_hop_) Hop(Clock::now());
      dest.port = port_;
    }
    co_return co_await inner_->WriteTo(p, dest);
  }

 private:
  void Hop(Clock::time_point now) {
    port_ = o_.ports[utils::FastRandomBelow(o_.ports.size())];
    const auto span = (o_.max_interval - o_.min_interval).count();
    // The + 1 makes the maximum reachable: 10 to 30 s gives a span of 20 and draws 0 to 20.
    const auto interval = o_.min_interval + std::chrono::seconds(utils::FastRandomBelow(uint64_t(span) + 1));
    next_hop_ = now + interval;
  }

  const netio::Addr server_;
  HopOptions o_;
  std::mutex mu_;
  uint16_t port_ = 0;
  Clock::time_point next_hop_;
};

}  // namespace

netio::PacketConnPtr NewHopPacketConn(netio::PacketConnPtr inner, netio::Addr server, HopOptions options) {
  // Hop draws an index from the list, so it must not be empty.
  if (options.ports.empty()) return inner;
  return std::make_shared<HopPacketConn>(std::move(inner), std::move(server), std::move(options));
}

}  // namespace zelk::hysteria2
