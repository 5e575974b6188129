/*
 * Splits an https URI by hand into the host, authority and path that a CONNECT request needs, and
 * refuses text it cannot use. ParseTunnelURI checks scheme and characters before it cuts anything.
 * AuthorityWithPort works on its result and relies on the authority being kept as written,
 * brackets included.
 */
#include "kernel/transport/masque/uri.h"

namespace zelk::masque {

Result<TunnelURI> ParseTunnelURI(std::string_view text) {
  if (text.find('{') != std::string_view::npos) return Fail(Error("connect-ip: IP flow forwarding not supported"));
  auto bad = [](std::string why) { return Failf("connect-ip: failed to parse URI: {}", Error(std::move(why))); };
  constexpr std::string_view kScheme = "https://";
  if (text.substr(0, kScheme.size()) != kScheme) return bad("the scheme must be https");
  std::string_view rest = text.substr(kScheme.size());
  for (char c : rest) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      return bad("invalid character in URI");
    }
  }
  // Cutting at the first slash or question mark keeps an '@' or ':' in the path or query out of
  // the host checks below.
  const size_t slash = rest.find_first_of("/?");
  TunnelURI u;
  u.authority = std::string(rest.substr(0, slash));
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (u.path.front() == '?') u.path.insert(u.path.begin(), '/');
  std::string_view host = u.authority;
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) return bad("user information in URI");
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    u.host = std::string(host.substr(1, close - 1));
  } else {
    u.host = std::string(host.substr(0, host.find(':')));
  }
  if (u.host.empty()) return bad("empty host");
  return u;
}

std::string AuthorityWithPort(const TunnelURI& u) {
  const size_t close = u.authority.rfind(']');
  const size_t colon = u.authority.rfind(':');
  // A colon counts as a port separator only after the closing bracket: "[::1]" (colon at 2,
  // bracket at 4) gets ":443", while "[::1]:8443" (colon at 5) is returned unchanged.
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) return u.authority;
  return u.authority + ":443";
}

}  // namespace zelk::masque
