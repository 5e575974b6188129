/*
 * Converts destinations between connection metadata, network addresses, wire bytes and SOCKS form,
 * with Address as the common middle. ADDR is kept exactly as on the wire, so writing and the SOCKS
 * form copy it unchanged, while the text and UDP forms have to interpret it. The constructors
 * narrow down step by step: a network address is tried as an IP, then as IP text, and last as
 * metadata, which may end in a domain.
 */
#include "kernel/transport/tuic/v5/address.h"

#include <string_view>

#include <fmt/format.h>

namespace zelk::tuic::v5 {
namespace {

// The number of bytes alone picks the family; the caller's type byte is not consulted. Any length
// other than 4 or 16 gives no IP.
std::optional<netio::IPAddr> IPFromBytes(const std::vector<std::byte>& b) {
  if (b.size() == 4) {
    boost::asio::ip::address_v4::bytes_type v4;
    for (size_t i = 0; i < 4; ++i) v4[i] = uint8_t(b[i]);
    return netio::IPAddr(boost::asio::ip::address_v4(v4));
  }
  if (b.size() == 16) {
    boost::asio::ip::address_v6::bytes_type v6;
    for (size_t i = 0; i < 16; ++i) v6[i] = uint8_t(b[i]);
    return netio::IPAddr(boost::asio::ip::address_v6(v6));
  }
  return std::nullopt;
}

Result<Address> DomainAddress(std::string_view name, uint16_t port) {
  // The length is stored in one byte: 256 would wrap to 0 and the name would be read as the start
  // of the port.
  if (name.size() > 255) return Fail(Errorf("tuic: host name of {} bytes does not fit an address", name.size()));
  Address a{AddressTypeDomain, {}, port};
  a.ADDR.reserve(name.size() + 1);
  a.ADDR.push_back(std::byte(name.size()));
  for (char c : name) a.ADDR.push_back(std::byte(c));
  return a;
}

}  // namespace

void Address::WriteTo(std::vector<std::byte>& out) const {
  out.push_back(std::byte(TYPE));
  if (TYPE == AddressTypeNone) return;
  out.insert(out.end(), ADDR.begin(), ADDR.end());
  AppendUint16(out, PORT);
}

std::string Address::String() const {
  if (TYPE == AddressTypeDomain) {
    std::string_view name;
    // Skips the length byte. The check for empty matters, since size() - 1 would wrap around to a
    // huge length.
    if (!ADDR.empty()) name = std::string_view(reinterpret_cast<const char*>(ADDR.data()) + 1, ADDR.size() - 1);
    return netio::JoinHostPort(name, fmt::format("{}", PORT));
  }
  auto ip = IPFromBytes(ADDR);
  if (!ip) return "invalid AddrPort";
  return netio::JoinHostPort(ip->to_string(), fmt::format("{}", PORT));
}

socks5::Addr Address::SocksAddr() const {
  uint8_t type = TYPE == AddressTypeDomain ? socks5::AtypDomainName
                 : TYPE == AddressTypeIPv4 ? socks5::AtypIPv4
                 : TYPE == AddressTypeIPv6 ? socks5::AtypIPv6
                                           : 0;
  socks5::Addr out;
  // One type byte and two port bytes besides ADDR.
  out.reserve(ADDR.size() + 3);
  out.push_back(std::byte(type));
  out.insert(out.end(), ADDR.begin(), ADDR.end());
  AppendUint16(out, PORT);
  return out;
}

netio::Addr Address::UDPAddr() const {
  netio::Addr a;
  a.network = "udp";
  a.ip = IPFromBytes(ADDR);
  a.port = PORT;
  return a;
}

Result<Address> ReadAddress(ByteReader& r) { return ReadAddressPortAlways(r, false); }

Result<Address> ReadAddressPortAlways(ByteReader& r, bool port_always) {
  auto type = r.ReadByte();
  if (!type) return Fail(type.error());
  Address a;
  a.TYPE = *type;
  size_t n = 0;
  if (a.TYPE == AddressTypeDomain) {
    auto len = r.ReadByte();
    if (!len) return Fail(len.error());
    // The length byte stays in ADDR, so "03 61 62 63" is held as four bytes and can be written
    // back as it came.
    a.ADDR.push_back(std::byte(*len));
    n = *len;
  } else if (a.TYPE == AddressTypeIPv4) {
    n = 4;
  } else if (a.TYPE == AddressTypeIPv6) {
    n = 16;
  }
  // For an unknown type and for 0xFF n is still 0, so nothing is taken here and the port comes
  // next, if there is one.
  auto bytes = r.ReadFull(n);
  if (!bytes) return Fail(bytes.error());
  a.ADDR.insert(a.ADDR.end(), bytes->begin(), bytes->end());
  if (a.TYPE == AddressTypeNone && !port_always) return a;
  auto port = r.ReadUint16();
  if (!port) return Fail(port.error());
  a.PORT = *port;
  return a;
}

Result<Address> NewAddress(const api::Metadata& m) {
  // A host name wins over an IP. With neither, the result is a domain with an empty name, and past
  // this line DstIP is known to be set.
  if (!m.Host.empty() || !m.DstIP) return DomainAddress(m.Host, m.DstPort);
  if (m.DstIP->is_v4()) {
    auto b = m.DstIP->to_v4().to_bytes();
    Address a{AddressTypeIPv4, {}, m.DstPort};
    for (auto c : b) a.ADDR.push_back(std::byte(c));
    return a;
  }
  auto b = m.DstIP->to_v6().to_bytes();
  Address a{AddressTypeIPv6, {}, m.DstPort};
  for (auto c : b) a.ADDR.push_back(std::byte(c));
  return a;
}

Address NewAddressAddrPort(const std::optional<netio::IPAddr>& ip, uint16_t port) {
  Address a{AddressTypeIPv6, {}, port};
  if (!ip) return a;
  netio::IPAddr addr = *ip;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v4()) {
    a.TYPE = AddressTypeIPv4;
    for (auto c : addr.to_v4().to_bytes()) a.ADDR.push_back(std::byte(c));
  } else {
    for (auto c : addr.to_v6().to_bytes()) a.ADDR.push_back(std::byte(c));
  }
  return a;
}

Result<Address> NewAddressNetAddr(const netio::Addr& a) {
  if (a.ip) return NewAddressAddrPort(a.ip, a.port);
  auto text = a.String();
  if (auto parsed = netio::ParseAddrPort("udp", text); parsed && parsed->ip)
    return NewAddressAddrPort(parsed->ip, parsed->port);
  api::Metadata m;
  if (auto set = m.SetRemoteAddress(text); !set) return Fail(set.error());
  return NewAddress(m);
}

}  // namespace zelk::tuic::v5
