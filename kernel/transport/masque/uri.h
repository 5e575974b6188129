// The tunnel URI of a full CONNECT-IP tunnel: an https URI (RFC 6570 template syntax, here
// without variables) whose authority and path the CONNECT request names.
#pragma once

#include <string>

#include "kernel/common/errors/error.h"

namespace zelk::masque {

struct TunnelURI {
  std::string host;       // without brackets
  std::string authority;  // as written
  std::string path;       // path and query, "/" when empty
};

// "connect-ip: IP flow forwarding not supported" for a template with variables; "connect-ip:
// failed to parse URI: %w" for text that is no https URI with a host.
Result<TunnelURI> ParseTunnelURI(std::string_view text);

// The authority with ":443" added when it names no port.
std::string AuthorityWithPort(const TunnelURI& u);

}  // namespace zelk::masque
