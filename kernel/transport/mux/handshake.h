// What the two halves say before any frame: the session header that opens every underlying
// connection, and the request and status that open every stream.
//   session header: version u8 = 1, protocol u8 (smux 0, yamux 1, h2mux 2), flags u8
//                   (padding 1, brutal 2); with brutal, the client's send and receive rates
//                   in bytes per second, u64 BE each.
//   stream request: network u8 (tcp 0, udp 1), address type u8 (IPv4 1, domain 3, IPv6 4),
//                   the address (a domain with its u8 length), port u16 BE.
//   stream status:  u8 0 (ok) or 1 followed by a u16 BE length and the server's error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/netio/conn.h"

namespace zelk::mux {

enum class Protocol : uint8_t { kSmux = 0, kYamux = 1, kH2mux = 2 };

// "smux", "yamux", "h2mux"; the empty name is h2mux; else "unknown protocol: <name>".
Result<Protocol> ParseProtocol(std::string_view name);
std::string_view ProtocolName(Protocol p);

struct SessionHeader {
  Protocol protocol = Protocol::kH2mux;
  bool padding = false;
  bool brutal = false;
  uint64_t send_bps = 0;  // the client's
  uint64_t receive_bps = 0;
  friend bool operator==(const SessionHeader&, const SessionHeader&) = default;
};

std::vector<std::byte> EncodeSessionHeader(const SessionHeader& h);
netio::Task<Result<SessionHeader>> ReadSessionHeader(netio::ConnPtr conn);

struct StreamRequest {
  bool udp = false;
  netio::Addr destination;
};

// Fails for an address with neither IP nor a name of 1 to 255 bytes.
Result<std::vector<std::byte>> EncodeStreamRequest(const StreamRequest& r);
netio::Task<Result<StreamRequest>> ReadStreamRequest(netio::ConnPtr conn);

std::vector<std::byte> EncodeStreamStatus(const std::optional<std::string>& error);
// Success, or the server's error text as the error.
netio::Task<Result<void>> ReadStreamStatus(netio::ConnPtr conn);

}  // namespace zelk::mux
