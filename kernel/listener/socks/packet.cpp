/*
 * Sends a reply from the tunnel to the SOCKS client: the payload is wrapped in a SOCKS5 UDP header
 * that carries `addr`, then written to the client's stored address.
 */
#include "kernel/listener/socks/packet.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/transport/socks5/addr.h"

namespace zelk::listener::socks {

namespace asio = boost::asio;

netio::Task<Result<size_t>> packet::WriteBack(std::span<const std::byte> b, netio::Addr addr) {
  auto from = socks5::ParseAddrToSocksAddr(addr);
  auto enc = socks5::EncodeUDPPacket(from.value_or(socks5::Addr{}), b);
  if (!enc) co_return Fail(enc.error());
  // The socket is only touched on its own strand.
  co_return co_await asio::co_spawn(
      strand_,
      [](netio::PacketConnPtr pc, std::vector<std::byte> wire, netio::Addr to) -> netio::Task<Result<size_t>> {
        // The task owns its socket handle, bytes and target, so it reads no members of the packet.
        co_return co_await pc->WriteTo(wire, to);
      }(pc_, std::move(*enc), r_addr_),
      asio::use_awaitable);
}

}  // namespace zelk::listener::socks
