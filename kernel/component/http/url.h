// The parts of an http(s) URL that a request needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/common/errors/error.h"

namespace zelk::http {

struct Url {
  std::string Scheme;  // lower case: "http" or "https"
  bool HasUser = false;
  std::string User;
  std::string Password;
  std::string Host;  // without brackets
  uint16_t Port = 0;
  std::string Target;  // path and query, at least "/"

  // "host:port", IPv6 in brackets.
  std::string HostPort() const;
  // The Host header: the host, with the port when it is not the scheme's default.
  std::string HostHeader() const;
  std::string String() const;
};

// Absolute http and https URLs; user-info is percent-decoded.
Result<Url> ParseUrl(std::string_view text);
// A redirect's Location against the URL it came from.
Result<Url> ResolveReference(const Url& base, std::string_view location);

}  // namespace zelk::http
