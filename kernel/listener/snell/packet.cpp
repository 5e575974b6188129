#include "kernel/listener/snell/packet.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/transport/snell/udp.h"

namespace zelk::listener::snell {
namespace {

netio::Task<Result<size_t>> WriteReply(std::shared_ptr<Association> a, std::vector<std::byte> b, netio::Addr from) {
  auto guard = co_await ScopedLock(a->write_mu);
  co_return co_await zelk::snell::WritePacketResponse(*a->stream, std::move(from), b);
}

}  // namespace

netio::Task<Result<size_t>> Packet::WriteBack(std::span<const std::byte> b, netio::Addr addr) {
  netio::Addr from = addr.IsValid() ? std::move(addr) : destination_;
  // The reply may come from any of the tunnel's tasks; the stream is written on its own strand.
  co_return co_await boost::asio::co_spawn(
      association_->strand, WriteReply(association_, std::vector<std::byte>(b.begin(), b.end()), std::move(from)),
      boost::asio::use_awaitable);
}

}  // namespace zelk::listener::snell
