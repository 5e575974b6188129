// Socket addresses of the kernel: a network name, an IP or a domain name, a port and an
// optional zone. One value type serves TCP, UDP, pipes and the SOCKS-style "host:port"
// destinations that carry a name instead of an IP.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace zelk::netio {

using IPAddr = boost::asio::ip::address;

struct Addr {
  std::string network;  // "tcp", "udp", "pipe", ... ; empty for an absent address
  std::optional<IPAddr> ip;
  std::string fqdn;  // set instead of ip for name-carrying addresses
  uint16_t port = 0;
  std::string zone;  // IPv6 zone (scope id in decimal, or an interface name)

  bool IsValid() const { return ip.has_value() || !fqdn.empty() || network == "pipe"; }
  bool IsFqdn() const { return !ip && !fqdn.empty(); }
  // The host part: IP text (with "%zone") or the name.
  std::string Host() const;
  // "host:port", IPv6 in brackets; "pipe" for pipe addresses; the path of a Unix address;
  // "" when absent.
  std::string String() const;

  static Addr FromIP(std::string network, IPAddr ip, uint16_t port, std::string zone = {});
  static Addr FromFqdn(std::string network, std::string host, uint16_t port);
  friend bool operator==(const Addr&, const Addr&) = default;
};

// Joins host and port as "host:port", bracketing hosts that contain a colon.
std::string JoinHostPort(std::string_view host, uint16_t port);
std::string JoinHostPort(std::string_view host, std::string_view port);
// Splits "host:port" / "[v6]:port"; nullopt when malformed.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Parses an IP address text (with an optional %zone for IPv6).
std::optional<IPAddr> ParseIP(std::string_view text);
// Parses "ip:port" into an address of the network.
std::optional<Addr> ParseAddrPort(std::string network, std::string_view hostport);

}  // namespace zelk::netio
