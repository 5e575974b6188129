/*
 * Packs datagrams into Snell's UDP messages and unpacks them, one message to a write and one to a
 * read. A request starts with 1 and a host length, followed by the domain name or, for length 0,
 * by a family byte and an IP address; a response starts directly with the family byte. WritePacket
 * and ParseUDPRequest are the two ends of the request layout, WritePacketResponse and ReadPacket
 * those of the response layout, so a layout change has to be made in pairs. PacketConn adds one
 * lock for each direction.
 */
#include "kernel/transport/snell/udp.h"

#include <cstring>

#include "kernel/transport/shadowsocks/shadowaead/stream.h"
#include "kernel/transport/snell/pooled_bytes.h"

namespace zelk::snell {
namespace {

// Neither layout holds a payload length: the receiver takes everything behind the header as
// payload. The datagram therefore goes out whole, as one frame where the connection offers that.
netio::Task<Result<size_t>> WriteDatagram(netio::Conn& w, std::span<const std::byte> datagram) {
  if (auto* fw = dynamic_cast<PacketFrameWriter*>(&w)) co_return co_await fw->WritePacketFrame(datagram);
  co_return co_await w.Write(datagram);
}

// Does not check the size; callers make sure that at + 1 lies inside b.
uint16_t Be16(std::span<const std::byte> b, size_t at) { return uint16_t(uint8_t(b[at]) << 8 | uint8_t(b[at + 1])); }

// Writes an IP address and port of a SOCKS form (type 1 or 4) behind the version byte:
// 4 or 6 for the server side, 0 and then 4 or 6 for the client side.
bool AppendIP(PooledBytes& out, const socks5::Addr& a) {
  std::span<const std::byte> s(a);
  // 7 is the type byte, 4 address bytes and 2 port bytes. Address and port are copied as they
  // stand, and on false nothing has been appended.
  if (!a.empty() && uint8_t(a[0]) == socks5::AtypIPv4 && a.size() >= 7) {
    out.Byte(4);
    out.Append(s.subspan(1, 6));
    return true;
  }
  if (!a.empty() && uint8_t(a[0]) == socks5::AtypIPv6 && a.size() >= 19) {
    out.Byte(6);
    out.Append(s.subspan(1, 18));
    return true;
  }
  return false;
}

netio::IPAddr IPv4(std::span<const std::byte> b) {
  boost::asio::ip::address_v4::bytes_type v;
  std::memcpy(v.data(), b.data(), 4);
  return boost::asio::ip::address_v4(v);
}

netio::IPAddr IPv6(std::span<const std::byte> b) {
  boost::asio::ip::address_v6::bytes_type v;
  std::memcpy(v.data(), b.data(), 16);
  return boost::asio::ip::address_v6(v);
}

}  // namespace

netio::Task<Result<size_t>> WritePacket(netio::Conn& w, socks5::Addr target, std::span<const std::byte> payload) {
  // Starts above the limit, so an empty target, an unknown type or a domain without its length
  // byte fails the size check below without a branch of its own.
  size_t header = kMaxDatagram + 1;
  if (!target.empty()) {
    switch (uint8_t(target[0])) {
      case socks5::AtypIPv4:
        // The leading 1, the zero host length, the family byte, 4 address bytes and 2 port bytes;
        // IPv6 has 16 address bytes, hence 21.
        header = 9;
        break;
      case socks5::AtypIPv6:
        header = 21;
        break;
      case socks5::AtypDomainName:
        // The leading 1, the length byte, the name and 2 port bytes: an 11-byte name gives 15.
        if (target.size() >= 2) header = size_t(target[1]) + 4;
        break;
    }
  }
  if (header >= kMaxDatagram) co_return Fail(Error("snell UDP address too large"));
  // The subtraction cannot wrap, because header is below kMaxDatagram here. Header and payload
  // together may reach the limit exactly.
  if (payload.size() > kMaxDatagram - header) co_return Fail(Error("snell UDP payload too large"));

  PooledBytes out;
  out.Byte(1);
  uint8_t type = uint8_t(target[0]);
  if (type == socks5::AtypDomainName) {
    size_t n = size_t(target[1]);
    if (target.size() < n + 4) co_return Fail(Error("snell UDP address invalid"));
    // Skips only the type byte: length, name and port already stand in the order the request
    // needs.
    out.Append(std::span<const std::byte>(target).subspan(1, n + 3));
  } else {
    // A zero in place of the host length tells ParseUDPRequest that an IP address follows.
    out.Byte(0);
    if (!AppendIP(out, target)) co_return Fail(Error("snell UDP address invalid"));
  }
  out.Append(payload);
  auto n = co_await WriteDatagram(w, out.Bytes());
  if (!n) co_return Fail(n.error());
  co_return payload.size();
}

Result<UDPRequest> ParseUDPRequest(std::span<const std::byte> packet) {
  if (packet.size() < 2 || uint8_t(packet[0]) != 1) return Fail(Error("snell invalid UDP request"));
  UDPRequest req;
  size_t n = size_t(packet[1]);
  if (n != 0) {
    // n + 4 bytes come before the payload, and at least one payload byte must follow: with n = 11
    // the packet needs 16 bytes. The IP forms below accept an empty payload.
    if (packet.size() <= n + 4) return Fail(Error("snell invalid UDP domain request"));
    req.host.assign(reinterpret_cast<const char*>(packet.data()) + 2, n);
    req.port = Be16(packet, 2 + n);
    req.payload = packet.subspan(4 + n);
    return req;
  }
  if (packet.size() < 3) return Fail(Error("snell invalid UDP IP request"));
  switch (uint8_t(packet[2])) {
    case 4:
      if (packet.size() < 9) return Fail(Error("snell invalid UDP IPv4 request"));
      req.ip = IPv4(packet.subspan(3, 4));
      req.port = Be16(packet, 7);
      req.payload = packet.subspan(9);
      return req;
    case 6: {
      if (packet.size() < 21) return Fail(Error("snell invalid UDP IPv6 request"));
      auto v6 = IPv6(packet.subspan(3, 16)).to_v6();
      if (v6.is_v4_mapped())
        req.ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
      else
        req.ip = v6;
      req.port = Be16(packet, 19);
      req.payload = packet.subspan(21);
      return req;
    }
    default:
      return Fail(Error("snell invalid UDP address type"));
  }
}

netio::Task<Result<UDPResponse>> ReadPacket(netio::Conn& r, std::span<std::byte> p) {
  // The message is read into a buffer of its own because the header comes first, while p is meant
  // for the payload alone.
  shadowaead::PooledRegion region(kUDPReadBufferSize);
  auto buf = region.span();
  auto n = co_await r.Read(buf);
  if (!n) co_return Fail(n.error());
  auto got = buf.first(*n);
  if (got.empty()) co_return Fail(Error("insufficient UDP length"));
  UDPResponse out;
  size_t header = 0;
  switch (uint8_t(got[0])) {
    case 4:
      if (got.size() < 7) co_return Fail(Error("insufficient UDP length"));
      out.from = netio::Addr::FromIP("udp", IPv4(got.subspan(1, 4)), Be16(got, 5));
      header = 7;
      break;
    case 6:
      if (got.size() < 19) co_return Fail(Error("insufficient UDP length"));
      out.from = netio::Addr::FromIP("udp", IPv6(got.subspan(1, 16)), Be16(got, 17));
      header = 19;
      break;
    default:
      co_return Fail(Error("ip version invalid"));
  }
  // What does not fit into p is lost: a 1200-byte payload read into 1000 bytes gives n = 1000, and
  // the next call reads a new message.
  out.n = std::min(got.size() - header, p.size());
  std::memcpy(p.data(), got.data() + header, out.n);
  co_return out;
}

netio::Task<Result<size_t>> WritePacketResponse(netio::Conn& w, netio::Addr from, std::span<const std::byte> payload) {
  auto a = socks5::ParseAddrToSocksAddr(from);
  PooledBytes out;
  // AppendIP writes the family byte first, which is where ReadPacket looks for it. An address
  // without an IP form is refused before anything is sent.
  if (!a || !AppendIP(out, *a)) co_return Fail(Error("snell UDP response address invalid"));
  out.Append(payload);
  auto n = co_await WriteDatagram(w, out.Bytes());
  if (!n) co_return Fail(n.error());
  co_return payload.size();
}

netio::Task<Result<netio::PacketConn::ReadResult>> PacketConn::ReadFrom(std::span<std::byte> p) {
  // Held until the read is finished, so concurrent callers each take a whole message in turn.
  auto guard = co_await ScopedLock(rmu_);
  auto r = co_await ReadPacket(*snell_, p);
  if (!r) co_return Fail(r.error());
  co_return ReadResult{r->n, std::move(r->from)};
}

netio::Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> p, const netio::Addr& to) {
  auto target = socks5::ParseAddrToSocksAddr(to);  // before the first suspension: `to` is the caller's
  auto guard = co_await ScopedLock(wmu_);
  // An address that could not be converted becomes an empty target, which WritePacket refuses
  // before it writes.
  co_return co_await WritePacket(*snell_, target.value_or(socks5::Addr{}), p);
}

}  // namespace zelk::snell
