/*
 * Converts between Addr values and their text. Formatting goes from Addr to "host:port", with the
 * IP case written straight into a buffer. Parsing runs the other way: ParseAddrPort splits the
 * text, checks the port, takes the zone off the host and gives the rest to ParseIP. Malformed
 * input comes back as nullopt, not as an exception.
 */
#include "kernel/common/netio/addr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace zelk::netio {

std::string Addr::Host() const {
  if (ip) {
    std::string s = ip->is_v6() ? ip->to_v6().to_string() : ip->to_string();
    // to_string of a v6 address with a scope id already appends "%id".
    auto pct = s.find('%');
    // Drops the scope id carried by the address itself, so the zone field alone decides what
    // follows the '%'. Without the cut, an address with scope id 7 and zone "7" would read "%7%7".
    if (pct != std::string::npos) s.resize(pct);
    if (!zone.empty()) s += "%" + zone;
    return s;
  }
  return fqdn;
}

std::string Addr::String() const {
  // The network name decides before the IP is looked at, so a pipe or Unix address never shows a
  // port.
  if (network == "pipe") return "pipe";
  if (network == "unix") return fqdn;  // a path has no port
  if (!ip && fqdn.empty()) return "";
  // JoinHostPort brackets a name that contains a colon, so the name "::1" with port 80 reads
  // "[::1]:80".
  if (!ip) return JoinHostPort(fqdn, port);
  // Written in one buffer: the text is asked for every connection's addresses and every
  // socket error, and Host's and JoinHostPort's strings cost an allocation each.
  char text[INET6_ADDRSTRLEN + 16];
  char* at = text;
  const bool v6 = ip->is_v6();
  if (v6) {
    *at++ = '[';
    const auto bytes = ip->to_v6().to_bytes();
    if (!::inet_ntop(AF_INET6, bytes.data(), at, INET6_ADDRSTRLEN)) return JoinHostPort(Host(), port);
    at += std::strlen(at);
  } else {
    for (const unsigned char octet : ip->to_v4().to_bytes()) {
      if (at != text) *at++ = '.';  // inet_ntop would format through a printf
      // Three characters are enough for an octet, whose largest value is 255.
      at = std::to_chars(at, at + 3, octet).ptr;
    }
  }
  std::string out(text, at);
  // The zone has no fixed length, so it goes into the string and not into the buffer. The closing
  // bracket must come after it, as in "[fe80::1%eth0]:53".
  if (!zone.empty()) {
    out += '%';
    out += zone;
  }
  if (v6) out += ']';
  out += ':';
  char digits[8];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, port).ptr);
  return out;
}

Addr Addr::FromIP(std::string network, IPAddr ip, uint16_t port, std::string zone) {
  Addr a;
  a.network = std::move(network);
  a.ip = ip;
  a.port = port;
  a.zone = std::move(zone);
  return a;
}

Addr Addr::FromFqdn(std::string network, std::string host, uint16_t port) {
  Addr a;
  a.network = std::move(network);
  a.fqdn = std::move(host);
  a.port = port;
  return a;
}

std::string JoinHostPort(std::string_view host, uint16_t port) { return JoinHostPort(host, std::to_string(port)); }

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  if (hp.empty()) return std::nullopt;
  if (hp.front() == '[') {
    auto close = hp.find(']');
    // A port separator must follow the bracket directly: "[::1]" and "[::1]80" are refused, while
    // "[::1]:" gives an empty port.
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return std::nullopt;
    auto port = hp.substr(close + 2);
    if (port.find(':') != std::string_view::npos) return std::nullopt;
    return std::pair{std::string(hp.substr(1, close - 1)), std::string(port)};
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = hp.substr(0, colon);
  // "::1:80" splits at the last colon and leaves "::1" as host, which is refused because the port
  // would be ambiguous.
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // v6 needs brackets
  return std::pair{std::string(host), std::string(hp.substr(colon + 1))};
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  boost::system::error_code ec;
  // The error_code overload reports bad text through ec instead of throwing.
  auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

std::optional<Addr> ParseAddrPort(std::string network, std::string_view hostport) {
  auto parts = SplitHostPort(hostport);
  if (!parts) return std::nullopt;
  // Wider than 16 bits, so 70000 is read in full and then refused by the range check instead of
  // being cut to 4464.
  unsigned port = 0;
  auto& ps = parts->second;
  auto [p, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  // The whole text must be digits: "80x" stops early and fails the end check.
  if (ec != std::errc() || p != ps.data() + ps.size() || port > 65535 || ps.empty()) return std::nullopt;
  std::string host = parts->first, zone;
  // The zone is cut off before parsing, so it is kept as text in the zone field and does not
  // become the address's scope id.
  if (auto pct = host.find('%'); pct != std::string::npos) {
    zone = host.substr(pct + 1);
    host.resize(pct);
  }
  auto ip = ParseIP(host);
  // A domain name ends here with nullopt, since it is not looked up.
  if (!ip) return std::nullopt;
  return Addr::FromIP(std::move(network), *ip, static_cast<uint16_t>(port), std::move(zone));
}

}  // namespace zelk::netio
