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
    if (o_.max_interval < o_.min_interval) o_.max_interval = o_.min_interval;
    at_ = utils::FastRandomBelow(o_.ports.size());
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
  // Moves to another entry of the list, drawn among the others: a hop that could stay would
  // leave a client on a blocked port for another interval (half the hops of a list of two),
  // and QUIC's probes, further apart after each loss, could all meet that port until the
  // connection's idle timeout.
  void Hop(Clock::time_point now) {
    if (o_.ports.size() > 1) at_ = (at_ + 1 + utils::FastRandomBelow(o_.ports.size() - 1)) % o_.ports.size();
    port_ = o_.ports[at_];
    const auto span = (o_.max_interval - o_.min_interval).count();
    const auto interval = o_.min_interval + std::chrono::seconds(utils::FastRandomBelow(uint64_t(span) + 1));
    next_hop_ = now + interval;
  }

  const netio::Addr server_;
  HopOptions o_;
  std::mutex mu_;
  size_t at_ = 0;  // the entry of the list in use
  uint16_t port_ = 0;
  Clock::time_point next_hop_;
};

}  // namespace

netio::PacketConnPtr NewHopPacketConn(netio::PacketConnPtr inner, netio::Addr server, HopOptions options) {
  if (options.ports.empty()) return inner;
  return std::make_shared<HopPacketConn>(std::move(inner), std::move(server), std::move(options));
}

}  // namespace zelk::hysteria2
