/*
 * Takes the SOCKS address form (type byte, address, big-endian port) off a stream, and turns a
 * form already in memory into a netio::Addr. The stream side learns the length as it goes, from
 * the type byte and, for a name, the length byte, so it consumes nothing past the form. The memory
 * side goes through SplitAddrLen first and indexes into the bytes only when that yields a length.
 */
#include "kernel/transport/socks5/read.h"

#include <cstring>

namespace zelk::socks5 {

netio::Task<Result<std::byte>> ReadByte(netio::Conn& r) {
  std::byte b{};
  if (auto rd = co_await netio::ReadFull(r, std::span(&b, 1)); !rd) co_return Fail(rd.error());
  co_return b;
}

netio::Task<Result<std::span<std::byte>>> ReadAddr(netio::Conn& r, std::span<std::byte> buf) {
  // Asking for room for the longest form up front keeps every later subspan inside buf, whatever
  // length byte the peer sends.
  if (buf.size() < kMaxAddrLen) co_return Fail(ErrShortBuffer());
  if (auto rd = co_await netio::ReadFull(r, buf.first(1)); !rd) co_return Fail(rd.error());
  size_t have = 1;
  size_t n = 0;
  switch (static_cast<uint8_t>(buf[0])) {
    case AtypIPv4:
      n = 1 + 4 + 2;
      break;
    case AtypIPv6:
      n = 1 + 16 + 2;
      break;
    case AtypDomainName:
      if (auto rd = co_await netio::ReadFull(r, buf.subspan(1, 1)); !rd) co_return Fail(rd.error());
      have = 2;
      n = 2 + static_cast<uint8_t>(buf[1]) + 2;
      break;
    default:
      co_return Fail(ReplyError(static_cast<uint8_t>(ReplyCode::AddressNotSupported)));
  }
  // Only the part not yet in buf is read: a 5-byte name gives n = 2 + 5 + 2 = 9 with have = 2, so
  // 7 bytes remain.
  if (auto rd = co_await netio::ReadFull(r, buf.subspan(have, n - have)); !rd) co_return Fail(rd.error());
  co_return buf.first(n);
}

netio::Task<Result<Addr>> ReadAddr0(netio::Conn& r) {
  std::array<std::byte, kMaxAddrLen> buf;
  auto a = co_await ReadAddr(r, buf);
  if (!a) co_return Fail(a.error());
  co_return Addr(a->begin(), a->end());
}

std::span<const std::byte> AddrPrefix(std::span<const std::byte> b) {
  auto n = SplitAddrLen(b);
  return n ? b.first(*n) : std::span<const std::byte>{};
}

std::optional<netio::Addr> UDPAddr(std::span<const std::byte> a) {
  auto n = SplitAddrLen(a);
  if (!n) return std::nullopt;
  // The port is in network order: bytes 0x1F 0x90 give 0x1F00 | 0x90 = 8080.
  auto port = [&](size_t at) {
    return static_cast<uint16_t>((static_cast<unsigned>(a[at]) << 8) | static_cast<unsigned>(a[at + 1]));
  };
  if (static_cast<uint8_t>(a[0]) == AtypIPv4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), a.data() + 1, 4);
    return netio::Addr::FromIP("udp", boost::asio::ip::address_v4(b), port(5));
  }
  if (static_cast<uint8_t>(a[0]) == AtypIPv6) {
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), a.data() + 1, 16);
    return netio::Addr::FromIP("udp", boost::asio::ip::address_v6(b), port(17));
  }
  return std::nullopt;
}

std::optional<netio::Addr> AddrOf(std::span<const std::byte> a, std::string network) {
  if (auto n = SplitAddrLen(a); n && static_cast<uint8_t>(a[0]) == AtypDomainName) {
    const size_t len = static_cast<uint8_t>(a[1]);
    const uint16_t port =
        static_cast<uint16_t>((static_cast<unsigned>(a[2 + len]) << 8) | static_cast<unsigned>(a[3 + len]));
    return netio::Addr::FromFqdn(std::move(network), std::string(reinterpret_cast<const char*>(a.data() + 2), len),
                                 port);
  }
  auto ip = UDPAddr(a);
  // UDPAddr labels its result "udp", so the requested network replaces it here.
  if (ip) ip->network = std::move(network);
  return ip;
}

}  // namespace zelk::socks5
