/*
 * Builds and reads DHCPv4 messages: a fixed header of 236 bytes, a four-byte cookie, then options
 * stored as code, length and value. The functions keep no state; DNSServers works on the options
 * DecodeReply collected.
 */
#include "kernel/component/dhcp/message.h"

#include <cstring>

namespace zelk::dhcp {
namespace {

constexpr size_t kFixedSize = 236;  // op .. file
constexpr uint8_t kCookie[4] = {99, 130, 83, 99};
constexpr size_t kMinMessage = 300;  // the BOOTP minimum some relays insist on
constexpr uint8_t kPad = 0, kEnd = 255;

}  // namespace

Result<std::vector<std::byte>> EncodeDiscover(uint32_t xid, std::span<const uint8_t> hardwareAddr,
                                              std::span<const uint8_t> requested) {
  // The address field at offset 28 holds 16 bytes; a longer address would run into the next field.
  if (hardwareAddr.empty() || hardwareAddr.size() > 16) {
    return Failf("dhcp: hardware address of {} bytes", hardwareAddr.size());
  }
  // The option's length is a single byte.
  if (requested.size() > 255) return Fail(Error("dhcp: too many requested options"));
  std::vector<uint8_t> m(kFixedSize, 0);
  m[0] = 1;  // BOOTREQUEST
  m[1] = 1;  // Ethernet
  m[2] = static_cast<uint8_t>(hardwareAddr.size());
  // Highest byte first: 0x01020304 is stored as 1, 2, 3, 4, the order DecodeReply reads back.
  for (int i = 0; i < 4; ++i) m[4 + i] = static_cast<uint8_t>(xid >> (24 - 8 * i));
  m[10] = 0x80;  // broadcast: the client has no address the server could answer to
  std::memcpy(m.data() + 28, hardwareAddr.data(), hardwareAddr.size());
  m.insert(m.end(), std::begin(kCookie), std::end(kCookie));
  m.insert(m.end(), {option::kMessageType, 1, msgtype::kDiscover});
  m.push_back(option::kParameterRequestList);
  m.push_back(static_cast<uint8_t>(requested.size()));
  m.insert(m.end(), requested.begin(), requested.end());
  m.push_back(kEnd);
  // With four requested options the message is 250 bytes long, so 50 pad bytes follow the end
  // mark.
  if (m.size() < kMinMessage) m.resize(kMinMessage, kPad);
  std::vector<std::byte> out(m.size());
  std::memcpy(out.data(), m.data(), m.size());
  return out;
}

std::optional<Reply> DecodeReply(std::span<const std::byte> datagram) {
  const auto* p = reinterpret_cast<const uint8_t*>(datagram.data());
  const size_t n = datagram.size();
  // The size is tested first, so the comparison does not read past a short datagram.
  if (n < kFixedSize + sizeof kCookie || std::memcmp(p + kFixedSize, kCookie, sizeof kCookie) != 0) {
    return std::nullopt;
  }
  Reply r;
  r.op = p[0];
  r.xid = uint32_t{p[4]} << 24 | uint32_t{p[5]} << 16 | uint32_t{p[6]} << 8 | p[7];
  size_t i = kFixedSize + sizeof kCookie;
  while (i < n) {
    const uint8_t code = p[i++];
    // A pad is a lone byte with no length after it.
    if (code == kPad) continue;
    if (code == kEnd) break;
    // The length byte and the whole value must fit: with n = 244 and i = 241, a length of 2 passes
    // and 3 refuses the message.
    if (i >= n || i + 1 + p[i] > n) return std::nullopt;
    const uint8_t len = p[i++];
    auto& value = r.options[code];
    value.insert(value.end(), p + i, p + i + len);
    i += len;
  }
  // A type option of another size leaves messageType unset, and ReceiveOffer then skips the reply.
  if (auto it = r.options.find(option::kMessageType); it != r.options.end() && it->second.size() == 1) {
    r.messageType = it->second[0];
  }
  return r;
}

std::vector<netio::IPAddr> DNSServers(const Reply& reply) {
  std::vector<netio::IPAddr> out;
  auto it = reply.options.find(option::kDomainNameServer);
  if (it == reply.options.end()) return out;
  const auto& v = it->second;
  for (size_t i = 0; i + 4 <= v.size(); i += 4) {
    out.emplace_back(boost::asio::ip::address_v4({v[i], v[i + 1], v[i + 2], v[i + 3]}));
  }
  return out;
}

}  // namespace zelk::dhcp
