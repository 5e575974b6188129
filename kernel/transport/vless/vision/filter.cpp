/*
 * Watches a limited number of packets to learn whether a flow is TLS, and which version and cipher
 * suite its ServerHello settles on. FilterTLS keeps its progress in TrafficState, so a ServerHello
 * split over several packets is followed through remaining_server_hello. A verdict on the version
 * sets packets_to_filter to zero, after which calls return at once and leave the state alone.
 */
#include "kernel/transport/vless/vision/filter.h"

#include <algorithm>
#include <array>

#include "kernel/common/log/log.h"

namespace zelk::vision {
namespace {

constexpr std::array<std::byte, 3> kServerHandshake{std::byte{0x16}, std::byte{0x03}, std::byte{0x03}};
constexpr std::array<std::byte, 2> kClientHandshake{std::byte{0x16}, std::byte{0x03}};
constexpr std::array<std::byte, 6> kTls13SupportedVersions{std::byte{0x00}, std::byte{0x2B}, std::byte{0x00},
                                                           std::byte{0x02}, std::byte{0x03}, std::byte{0x04}};
constexpr uint16_t kCCM8 = 0x1305;

// Returns the offset of the first match or -1, so 0 means that the packet starts with the pattern.
int Find(std::span<const std::byte> hay, std::span<const std::byte> needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? -1 : static_cast<int>(it - hay.begin());
}

uint16_t BE16(std::span<const std::byte> p, size_t at) { return uint16_t(uint16_t(p[at]) << 8 | uint16_t(p[at + 1])); }

}  // namespace

std::string_view CipherSuiteName(uint16_t suite) {
  switch (suite) {
    case 0x1301:
      return "TLS_AES_128_GCM_SHA256";
    case 0x1302:
      return "TLS_AES_256_GCM_SHA384";
    case 0x1303:
      return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x1304:
      return "TLS_AES_128_CCM_SHA256";
    case kCCM8:
      return "TLS_AES_128_CCM_8_SHA256";
  }
  return {};
}

int TrafficState::FilterTLS(std::span<const std::byte> packet) {
  if (packets_to_filter <= 0) return 0;
  --packets_to_filter;
  const size_t len = packet.size();
  int i = Find(packet, kServerHandshake);
  if (i == 0 && len > 5) {
    is_tls = true;
    if (packet[5] == std::byte{2}) {  // ServerHello
      // The length field leaves out the 5-byte record header, hence the added 5.
      remaining_server_hello = uint16_t(BE16(packet, 3) + 5);
      is_tls12_or_above = true;
      if (len >= 79 && remaining_server_hello >= 79) {
        // Offset 43 follows the record header (5), handshake header (4), version (2) and random
        // (32). With a 32-byte session id the suite sits at 32 + 44 = 76, and 78 bytes are needed
        // to read both its bytes.
        size_t s = size_t(packet[43]);  // session id length
        if (len >= s + 46) cipher = BE16(packet, s + 44);
      }
    }
  } else if (i < 0) {
    i = Find(packet, kClientHandshake);
    if (i >= 0 && len > size_t(i) + 5 && packet[size_t(i) + 5] == std::byte{1}) is_tls = true;  // ClientHello
  }
  if (remaining_server_hello > 0) {
    size_t start = size_t(std::max(i, 0));
    size_t end = start + remaining_server_hello;
    if (len < end) {
      // If 80 bytes of an 87-byte record arrive first, 7 remain; a next packet without a handshake
      // match is then scanned from offset 0 to 7.
      remaining_server_hello = uint16_t(remaining_server_hello - (len - std::min(start, len)));
      end = len;
    } else {
      remaining_server_hello = 0;
    }
    start = std::min(start, end);
    if (Find(packet.subspan(start, end - start), kTls13SupportedVersions) >= 0) {
      auto name = CipherSuiteName(cipher);
      // An unnamed suite or CCM_8 ends the filtering too, but leaves enable_xtls false.
      if (!name.empty() && cipher != kCCM8) enable_xtls = true;
      log::Debugln("XTLS Vision found TLS 1.3, packetLength={}， CipherSuite={}", len, name);
      packets_to_filter = 0;
      return i;
    }
    if (remaining_server_hello == 0) {
      log::Debugln("XTLS Vision found TLS 1.2, packetLength={}", len);
      packets_to_filter = 0;
      return i;
    }
    log::Debugln("XTLS Vision found inconclusive server hello, packetLength={}, remainingServerHelloBytes={}", len,
                 remaining_server_hello);
  }
  if (packets_to_filter <= 0) log::Debugln("XTLS Vision stop filtering");
  return i;
}

}  // namespace zelk::vision
