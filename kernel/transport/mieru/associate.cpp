/*
 * Carries datagrams over a byte stream in two layers. On the way out the SOCKS5 header is put
 * before the payload and the result is framed; on the way in the frame is read whole and the
 * header then gives the sender. Writers are serialised by a mutex, but reads take no lock, so two
 * concurrent readers would tear frames apart.
 */
#include "kernel/transport/mieru/associate.h"

#include <cstring>

#include "kernel/transport/socks5/addr.h"
#include "kernel/transport/socks5/read.h"

namespace zelk::mieru {

// The length decides the second read, which also takes the end marker. Head 00 01 2C means n =
// 300, so 301 bytes are read and body[300] must be 0xFF.
netio::Task<Result<netio::PacketConn::ReadResult>> FramedPacketConn::ReadFrom(std::span<std::byte> p) {
  std::array<std::byte, 3> head{};
  if (auto r = co_await netio::ReadFull(*conn_, head); !r) co_return Fail(r.error());
  if (head[0] != std::byte{0}) co_return Fail(Error("mieru: bad datagram frame"));
  const size_t n = static_cast<size_t>(head[1]) << 8 | static_cast<size_t>(head[2]);
  std::vector<std::byte> body(n + 1);
  if (auto r = co_await netio::ReadFull(*conn_, body); !r) co_return Fail(r.error());
  if (body[n] != std::byte{0xFF}) co_return Fail(Error("mieru: bad datagram frame"));
  // Checked only after the whole frame has been consumed: the datagram is lost, but the next read
  // starts at a frame boundary.
  if (n > p.size()) co_return Fail(Error("short buffer", ErrorKind::kShortBuffer));
  std::memcpy(p.data(), body.data(), n);
  co_return ReadResult{n, conn_->RemoteAddr()};
}

netio::Task<Result<size_t>> FramedPacketConn::WriteTo(std::span<const std::byte> p, const netio::Addr&) {
  if (p.size() > kMaxFramedDatagram) co_return Failf("mieru: datagram of {} bytes is too long", p.size());
  std::vector<std::byte> frame;
  frame.reserve(p.size() + 4);
  frame.push_back(std::byte{0});
  frame.push_back(static_cast<std::byte>(p.size() >> 8));
  frame.push_back(static_cast<std::byte>(p.size()));
  frame.insert(frame.end(), p.begin(), p.end());
  frame.push_back(std::byte{0xFF});
  // Held across the whole write, so that frames of concurrent writers cannot interleave on the
  // stream.
  auto guard = co_await ScopedLock(write_mu_);
  if (auto w = co_await conn_->Write(frame); !w) co_return Fail(w.error());
  co_return p.size();
}

netio::Task<Result<netio::PacketConn::ReadResult>> AssociatePacketConn::ReadFrom(std::span<std::byte> p) {
  for (;;) {
    // buf_ is as large as a two-byte length can ask for, so the framed layer's short buffer error
    // cannot occur here.
    auto r = co_await framed_->ReadFrom(buf_);
    if (!r) co_return Fail(r.error());
    auto d = socks5::DecodeUDPPacket(std::span(buf_).first(r->n));
    if (!d) continue;  // a datagram that does not decode is dropped
    auto from = socks5::AddrOf(d->addr, "udp");
    if (!from || !from->IsValid()) continue;  // no sender to answer
    if (d->payload.size() > p.size()) co_return Fail(Error("short buffer", ErrorKind::kShortBuffer));
    std::memcpy(p.data(), d->payload.data(), d->payload.size());
    co_return ReadResult{d->payload.size(), *from};
  }
}

netio::Task<Result<size_t>> AssociatePacketConn::WriteTo(std::span<const std::byte> p, const netio::Addr& to) {
  auto addr = socks5::ParseAddrToSocksAddr(to);
  if (!addr) co_return Fail(Error("address is invalid"));
  auto packet = socks5::EncodeUDPPacket(*addr, p);
  if (!packet) co_return Fail(packet.error());
  // The size limit applies to the packet with its header: for an IPv4 destination that is 10
  // bytes, leaving 65,525 for the payload.
  auto w = co_await framed_->WriteTo(*packet, to);
  if (!w) co_return Fail(w.error());
  co_return p.size();
}

}  // namespace zelk::mieru
