/*
 * Turns the target bytes or authority of an accepted request, plus the addresses of its connection
 * or packet, into one metadata record. The two parsers fill only the destination; each builder
 * then sets the type and the source and inbound addresses, and runs the additions at the end.
 * Connections and packets are read before they are moved into the returned pair, an order that
 * must be kept.
 */
#include "kernel/listener/inbound/metadata.h"

#include <algorithm>
#include <string>

#include "kernel/transport/socks5/addr.h"

namespace zelk::listener::inbound {
namespace {

// Reads a big-endian port at offset `at`, or gives 0 when fewer than two bytes remain there. Bytes
// 0x1f 0x90 give 0x1f * 256 + 0x90 = 8080.
uint16_t PortAt(std::span<const std::byte> b, size_t at) {
  if (b.size() < at + 2) return 0;
  return static_cast<uint16_t>((static_cast<unsigned>(b[at]) << 8) | static_cast<unsigned>(b[at + 1]));
}

std::string TrimTrailingDots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

void ApplyAddrs(api::Metadata& m, const netio::Addr& src, const netio::Addr& in, const Additions& additions) {
  SetSrcAddr(m, src);
  SetInAddr(m, in);
  ApplyAdditions(m, additions);
}

}  // namespace

api::MetadataPtr parseSocksAddr(std::span<const std::byte> t) {
  auto m = std::make_shared<api::Metadata>();
  if (t.empty()) return m;
  switch (static_cast<uint8_t>(t[0])) {
    case socks5::AtypIPv4: {
      // Five bytes are enough for the address; without the two port bytes after it the port is 0.
      if (t.size() < 5) break;
      boost::asio::ip::address_v4::bytes_type b;
      for (size_t i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(t[1 + i]);
      m->DstIP = netio::IPAddr(boost::asio::ip::address_v4(b));
      m->DstPort = PortAt(t, 5);
      break;
    }
    case socks5::AtypDomainName: {
      if (t.size() < 2) break;
      // The length byte is capped to what really follows, so a short target cannot cause a read
      // past its end. With length 11 and only 4 bytes left, the host is those 4 bytes and PortAt
      // gives 0.
      const size_t len = std::min<size_t>(static_cast<uint8_t>(t[1]), t.size() - 2);
      m->Host = TrimTrailingDots(std::string_view(reinterpret_cast<const char*>(t.data() + 2), len));
      m->DstPort = PortAt(t, 2 + len);
      break;
    }
    case socks5::AtypIPv6: {
      if (t.size() < 17) break;
      boost::asio::ip::address_v6::bytes_type b;
      for (size_t i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(t[1 + i]);
      m->DstIP = api::Unmap(netio::IPAddr(boost::asio::ip::address_v6(b)));
      m->DstPort = PortAt(t, 17);
      break;
    }
    default:
      break;
  }
  return m;
}

api::MetadataPtr parseHTTPAddr(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    auto after = authority.substr(colon + 1);
    if (std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      host = authority.substr(0, colon);
      port = after;
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string h = TrimTrailingDots(host);
  std::string p = port.empty() ? std::string("80") : std::string(port);
  auto m = std::make_shared<api::Metadata>();
  (void)m->SetRemoteAddress(netio::JoinHostPort(h, p));
  return m;
}

std::pair<netio::ConnPtr, api::MetadataPtr> NewSocket(std::span<const std::byte> target, netio::ConnPtr conn,
                                                      api::Type type, const Additions& additions) {
  auto m = parseSocksAddr(target);
  m->NetWork = api::NetWork::TCP;
  m->Type = type;
  ApplyAddrs(*m, conn->RemoteAddr(), conn->LocalAddr(), additions);
  return {std::move(conn), std::move(m)};
}

std::pair<api::UDPPacketPtr, api::MetadataPtr> NewPacket(std::span<const std::byte> target, api::UDPPacketPtr packet,
                                                         api::Type type, const Additions& additions) {
  auto m = parseSocksAddr(target);
  m->NetWork = api::NetWork::UDP;
  m->Type = type;
  const netio::Addr from = packet->LocalAddr();
  m->RawSrcAddr = from;
  // Taken before the additions run, so it keeps the packet's own target even if one of them
  // changes the destination. It stays empty for a domain target.
  m->RawDstAddr = m->UDPAddr();
  SetSrcAddr(*m, from);
  // The inbound address is optional for packets: one that does not implement UDPPacketInAddr
  // leaves InIP unset.
  if (auto* in = dynamic_cast<const api::UDPPacketInAddr*>(packet.get())) SetInAddr(*m, in->InAddr());
  ApplyAdditions(*m, additions);
  return {std::move(packet), std::move(m)};
}

std::pair<netio::ConnPtr, api::MetadataPtr> NewHTTP(std::span<const std::byte> target, const netio::Conn& source,
                                                    netio::ConnPtr conn, const Additions& additions) {
  auto m = parseSocksAddr(target);
  m->NetWork = api::NetWork::TCP;
  m->Type = api::Type::HTTP;
  m->RawSrcAddr = source.RemoteAddr();
  m->RawDstAddr = source.LocalAddr();
  ApplyAddrs(*m, *m->RawSrcAddr, *m->RawDstAddr, additions);
  return {std::move(conn), std::move(m)};
}

std::pair<netio::ConnPtr, api::MetadataPtr> NewHTTPS(std::string_view authority, netio::ConnPtr conn,
                                                     const Additions& additions) {
  auto m = parseHTTPAddr(authority);
  m->Type = api::Type::HTTPS;
  m->RawSrcAddr = conn->RemoteAddr();
  m->RawDstAddr = conn->LocalAddr();
  ApplyAddrs(*m, *m->RawSrcAddr, *m->RawDstAddr, additions);
  return {std::move(conn), std::move(m)};
}

}  // namespace zelk::listener::inbound
