/*
 * Carries UDP datagrams over a byte stream by putting a two-byte big-endian length before each
 * one. Reading takes the length and then that many bytes, so a successful read leaves the stream
 * at the next length. Writing builds the whole frame first and sends it under a lock, so
 * concurrent writers cannot mix their frames.
 */
#include "kernel/transport/gost/packet_conn.h"

#include <array>
#include <vector>

namespace zelk::gost {

netio::Task<Result<netio::PacketConn::ReadResult>> RelayPacketConn::ReadFrom(std::span<std::byte> p) {
  std::array<std::byte, 2> len;
  if (auto r = co_await netio::ReadFull(*conn_, len); !r) co_return Fail(std::move(r.error()));
  size_t n = size_t(std::to_integer<uint8_t>(len[0])) << 8 | std::to_integer<uint8_t>(len[1]);
  if (n > p.size()) {
    // Read to its end even though p is too small: leftover bytes would be taken for the next
    // datagram's length.
    std::vector<std::byte> whole(n);
    if (auto r = co_await netio::ReadFull(*conn_, whole); !r) co_return Fail(std::move(r.error()));
    std::copy_n(whole.begin(), p.size(), p.begin());
    co_return ReadResult{p.size(), raddr_};
  }
  if (auto r = co_await netio::ReadFull(*conn_, p.first(n)); !r) co_return Fail(std::move(r.error()));
  co_return ReadResult{n, raddr_};
}

netio::Task<Result<size_t>> RelayPacketConn::WriteTo(std::span<const std::byte> p, const netio::Addr& to) {
  if (p.size() > 0xFFFF) co_return Failf("gost relay udp packet too large: {}", p.size());
  if (to.IsValid() && raddr_.IsValid() && to.String() != raddr_.String()) {
    co_return Failf("gost relay udp association is bound to {}, got {}", raddr_.String(), to.String());
  }
  auto b = buf::Buffer::New(2 + p.size());
  std::array<std::byte, 2> len{std::byte(uint8_t(p.size() >> 8)), std::byte(uint8_t(p.size()))};
  b.Write(len);
  b.Write(p);
  if (!co_await wmu_.Lock()) co_return Fail(Error("gost relay udp write canceled", ErrorKind::kCanceled));
  notify::AsyncMutex::Guard guard(&wmu_);
  if (auto r = co_await conn_->WriteBuffer(std::move(b)); !r) co_return Fail(std::move(r.error()));
  co_return p.size();
}

}  // namespace zelk::gost
