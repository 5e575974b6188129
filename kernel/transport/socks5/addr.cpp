/*
 * Converts between "host:port" text, IP addresses and the SOCKS byte form, and frames UDP
 * datagrams with that form. Text and network addresses with an IP go through FromIP, which
 * shortens IPv4-mapped addresses to type 1, whereas AddrFromStdAddrPort keeps them as type 4. In
 * the other direction SplitAddrLen is the bounds check: String and DecodeUDPPacket touch the
 * address fields only after it has returned a length.
 */
#include "kernel/transport/socks5/addr.h"

#include <charconv>

#include <fmt/format.h>

#include "kernel/api/metadata.h"

namespace zelk::socks5 {
namespace {

// High byte first: 443 is appended as 0x01 0xBB.
void PutPort(Addr& a, uint16_t port) {
  a.push_back(static_cast<std::byte>(port >> 8));
  a.push_back(static_cast<std::byte>(port & 0xff));
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first non-digit and still reports success, so p must have reached the
  // end: "80x" is refused although 80 was parsed. An unsigned target takes no sign, so "-1" fails
  // as well.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

Addr FromIP(const netio::IPAddr& raw, uint16_t port) {
  Addr a;
  a.reserve(1 + 16 + 2);  // one allocation, not one per doubling
  const netio::IPAddr ip = api::Unmap(raw);
  if (ip.is_v4()) {
    a.push_back(std::byte{AtypIPv4});
    for (auto b : ip.to_v4().to_bytes()) a.push_back(static_cast<std::byte>(b));
  } else {
    a.push_back(std::byte{AtypIPv6});
    for (auto b : ip.to_v6().to_bytes()) a.push_back(static_cast<std::byte>(b));
  }
  PutPort(a, port);
  return a;
}

}  // namespace

std::optional<Addr> ParseAddr(std::string_view hostport) {
  auto split = netio::SplitHostPort(hostport);
  if (!split) return std::nullopt;
  auto port = ParsePort(split->second);
  if (!port) return std::nullopt;
  if (auto ip = netio::ParseIP(split->first)) return FromIP(*ip, *port);
  const std::string& host = split->first;
  // The length has to fit one byte; 256 would be stored as 0.
  if (host.size() > 255) return std::nullopt;
  Addr a;
  // The 4 covers the type byte, the length byte and the port: "example.com" takes 11 + 4 = 15
  // bytes.
  a.reserve(host.size() + 4);
  a.push_back(std::byte{AtypDomainName});
  a.push_back(static_cast<std::byte>(host.size()));
  for (char c : host) a.push_back(static_cast<std::byte>(c));
  PutPort(a, *port);
  return a;
}

std::optional<Addr> ParseAddrToSocksAddr(const netio::Addr& addr) {
  if (!addr.IsValid()) return std::nullopt;
  // The prefix test also takes names such as tcp4 or udp6; other networks go through their text
  // form.
  if (addr.ip && (addr.network.starts_with("tcp") || addr.network.starts_with("udp")))
    return FromIP(*addr.ip, addr.port);
  return ParseAddr(addr.String());
}

Addr AddrFromStdAddrPort(const std::optional<netio::IPAddr>& ip, uint16_t port) {
  Addr a;
  a.reserve(1 + 16 + 2);
  if (ip && ip->is_v4()) {
    a.push_back(std::byte{AtypIPv4});
    for (auto b : ip->to_v4().to_bytes()) a.push_back(static_cast<std::byte>(b));
  } else {
    a.push_back(std::byte{AtypIPv6});
    if (ip) {
      for (auto b : ip->to_v6().to_bytes()) a.push_back(static_cast<std::byte>(b));
    } else {
      a.insert(a.end(), 16, std::byte{0});
    }
  }
  PutPort(a, port);
  return a;
}

std::optional<size_t> SplitAddrLen(std::span<const std::byte> b) {
  if (b.empty()) return std::nullopt;
  size_t n = 0;
  switch (static_cast<uint8_t>(b[0])) {
    case AtypIPv4:
      n = 1 + 4 + 2;
      break;
    case AtypIPv6:
      n = 1 + 16 + 2;
      break;
    case AtypDomainName:
      // The length byte must be present before it can be read.
      if (b.size() < 2) return std::nullopt;
      n = 1 + 1 + static_cast<uint8_t>(b[1]) + 2;
      break;
    default:
      return std::nullopt;
  }
  // Longer input is fine: the result covers just the address, and the caller finds what follows it
  // at offset n.
  if (b.size() < n) return std::nullopt;
  return n;
}

std::string String(std::span<const std::byte> addr) {
  auto n = SplitAddrLen(addr);
  if (!n) return "";
  // Reads the port at the offset behind the address: 1 + 4 = 5 for IPv4, 1 + 16 = 17 for IPv6, 2 +
  // len for a name.
  auto port = [&](size_t at) {
    return static_cast<uint16_t>((static_cast<unsigned>(addr[at]) << 8) | static_cast<unsigned>(addr[at + 1]));
  };
  switch (static_cast<uint8_t>(addr[0])) {
    case AtypIPv4: {
      boost::asio::ip::address_v4::bytes_type b;
      for (size_t i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(addr[1 + i]);
      return netio::JoinHostPort(boost::asio::ip::address_v4(b).to_string(), port(5));
    }
    case AtypIPv6: {
      boost::asio::ip::address_v6::bytes_type b;
      for (size_t i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(addr[1 + i]);
      return netio::JoinHostPort(boost::asio::ip::address_v6(b).to_string(), port(17));
    }
    // Only a domain name gets here, since SplitAddrLen has refused unknown types.
    default: {
      size_t len = static_cast<uint8_t>(addr[1]);
      std::string host(reinterpret_cast<const char*>(addr.data() + 2), len);
      return netio::JoinHostPort(host, port(2 + len));
    }
  }
}

Error ReplyError(uint8_t code) { return Error(fmt::format("SOCKS error: {}", code)); }

Result<UDPPacket> DecodeUDPPacket(std::span<const std::byte> packet) {
  // Three header bytes plus the first two of the address.
  if (packet.size() < 5) return Fail(Error("insufficient length of packet"));
  if (packet[0] != std::byte{0} || packet[1] != std::byte{0}) return Fail(Error("reserved fields should be zero"));
  if (packet[2] != std::byte{0}) return Fail(Error("discarding fragmented payload"));
  auto n = SplitAddrLen(packet.subspan(3));
  if (!n) return Fail(Error("failed to read UDP header"));
  return UDPPacket{packet.subspan(3, *n), packet.subspan(3 + *n)};
}

Result<std::vector<std::byte>> EncodeUDPPacket(std::span<const std::byte> addr, std::span<const std::byte> payload) {
  if (addr.empty()) return Fail(Error("address is invalid"));
  std::vector<std::byte> out;
  out.reserve(3 + addr.size() + payload.size());
  // Two reserved bytes and the fragment number, which DecodeUDPPacket requires to be 0. The
  // address is copied as given; only emptiness is checked.
  out.insert(out.end(), 3, std::byte{0});
  out.insert(out.end(), addr.begin(), addr.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace zelk::socks5
