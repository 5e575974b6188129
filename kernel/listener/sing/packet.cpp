/*
 * Sends a tunnel's reply back through the flow its datagram came from, running the write on the
 * strand of the task that reads that flow.
 */
#include "kernel/listener/sing/packet.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk::listener::sing {
namespace {

netio::Task<Result<size_t>> Send(packet::EnhancePacketConnPtr writer, std::span<const std::byte> b, netio::Addr to) {
  co_return co_await writer->WriteTo(b, to);
}

}  // namespace

netio::Task<Result<size_t>> Packet::WriteBack(std::span<const std::byte> b, netio::Addr addr) {
  if (!addr.IsValid()) co_return Fail(Error("address is invalid"));
  // Holding this pointer keeps the writer alive through the write, even if the slot is cleared
  // meanwhile.
  auto writer = slot_->Writer();
  if (!writer) co_return Fail(Error("writeBack to closed connection", ErrorKind::kClosed));
  if (addr.network.empty()) addr.network = "udp";
  // The bytes stay the caller's while it awaits the write.
  co_return co_await boost::asio::co_spawn(slot_->Strand(), Send(std::move(writer), b, std::move(addr)),
                                           boost::asio::use_awaitable);
}

}  // namespace zelk::listener::sing
