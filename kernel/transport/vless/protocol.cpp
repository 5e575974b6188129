/*
 * Converts destinations between the SOCKS form and DstAddr and writes the VLESS request header.
 * The two forms number their address types differently, so each conversion maps the type, while
 * the address bytes are copied unchanged. RequestHeaderLen sizes the buffer that PutRequestHeader
 * fills, so both must change together.
 */
#include "kernel/transport/vless/protocol.h"

#include <cstring>

namespace zelk::vless {

Result<DstAddr> DstAddrFromSocks(std::span<const std::byte> addr, bool udp) {
  auto len = socks5::SplitAddrLen(addr);
  // Trailing bytes are refused too, because the port is read from the last two.
  if (!len || *len != addr.size()) return Fail(Error("address is invalid"));
  DstAddr d;
  d.UDP = udp;
  switch (uint8_t(addr[0])) {
    case socks5::AtypIPv4:
      d.AddrType = AtypIPv4;
      break;
    case socks5::AtypDomainName:
      d.AddrType = AtypDomainName;
      break;
    default:
      d.AddrType = AtypIPv6;
      break;
  }
  // Drops the type byte and the port. An IPv4 form of 7 bytes leaves 4; a domain keeps its length
  // byte.
  d.Addr.assign(addr.begin() + 1, addr.end() - 2);
  d.Port = uint16_t(uint16_t(addr[addr.size() - 2]) << 8 | uint16_t(addr[addr.size() - 1]));
  return d;
}

socks5::Addr ToSocksAddr(const DstAddr& dst) {
  socks5::Addr a;
  switch (dst.AddrType) {
    case AtypIPv4:
      a.push_back(std::byte{socks5::AtypIPv4});
      break;
    case AtypDomainName:
      a.push_back(std::byte{socks5::AtypDomainName});
      break;
    case AtypIPv6:
      a.push_back(std::byte{socks5::AtypIPv6});
      break;
    default:
      // An unknown type gives an empty address, which callers can test for.
      return {};
  }
  a.insert(a.end(), dst.Addr.begin(), dst.Addr.end());
  a.push_back(std::byte(dst.Port >> 8));
  a.push_back(std::byte(dst.Port & 0xFF));
  return a;
}

uint8_t RequestCommand(const DstAddr& dst) {
  // Mux takes precedence over UDP.
  if (dst.Mux) return CommandMux;
  return dst.UDP ? CommandUDP : CommandTCP;
}

size_t RequestHeaderLen(const DstAddr& dst, size_t addons_len) {
  // Without addons this is 19 bytes; an IPv4 target adds 2 + 1 + 4, giving 26.
  size_t n = 1 + utils::UUID::kSize + 1 + addons_len + 1;
  if (!dst.Mux) n += 2 + 1 + dst.Addr.size();
  return n;
}

void PutRequestHeader(std::span<std::byte> out, const utils::UUID& id, std::span<const std::byte> addons,
                      const DstAddr& dst) {
  size_t i = 0;
  out[i++] = std::byte{Version};
  std::memcpy(out.data() + i, id.Bytes().data(), utils::UUID::kSize);
  i += utils::UUID::kSize;
  out[i++] = std::byte(addons.size());
  if (!addons.empty()) std::memcpy(out.data() + i, addons.data(), addons.size());
  i += addons.size();
  out[i++] = std::byte{RequestCommand(dst)};
  // A multiplexed request ends at the command, matching the shorter length computed above.
  if (dst.Mux) return;
  out[i++] = std::byte(dst.Port >> 8);
  out[i++] = std::byte(dst.Port & 0xFF);
  out[i++] = std::byte{dst.AddrType};
  if (!dst.Addr.empty()) std::memcpy(out.data() + i, dst.Addr.data(), dst.Addr.size());
}

}  // namespace zelk::vless
