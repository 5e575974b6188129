// UDP over TCP: datagrams carried inside one stream (a proxy stream whose destination is one
// of the two marker hosts). Every datagram is framed as an address, a 16-bit big-endian length
// and the payload. The per-datagram address has its own family bytes: 0 IPv4, 1 IPv6, 2 a
// length-prefixed domain name, then the port big-endian. Version 2 starts the stream with a
// request (a connect flag and the SOCKS form of a destination); a connect request drops the
// per-datagram address.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"

namespace zelk::uot {

inline constexpr uint8_t kVersion1 = 1;
inline constexpr uint8_t kVersion2 = 2;
// The host a proxy stream is opened to for each version (port 0).
inline constexpr std::string_view kMarkerV1 = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kMarkerV2 = "sp.v2.udp-over-tcp.arpa";

// The marker host of a version: kMarkerV2 for 2, else kMarkerV1.
std::string_view MarkerHost(int version);
// 1 or 2 when host is one of the markers, else 0.
int VersionOfMarker(std::string_view host);

inline constexpr size_t kMaxAddrLen = 1 + 1 + 255 + 2;

// Appends the datagram address of addr (an IP, or a name of at most 255 bytes).
Result<void> AppendAddr(std::vector<std::byte>& out, const netio::Addr& addr);
// The address at the front of b and its length; none while b holds too little of it, an
// error for an unknown family byte.
struct ParsedAddr {
  netio::Addr addr;
  size_t len = 0;
};
Result<std::optional<ParsedAddr>> ParseAddr(std::span<const std::byte> b);

// A version 2 request: connect flag then the destination in SOCKS form.
struct Request {
  bool IsConnect = false;
  netio::Addr Destination;
};
Result<std::vector<std::byte>> EncodeRequest(const Request& req);

}  // namespace zelk::uot
