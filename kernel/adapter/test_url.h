// The parts of a delay-test URL that the URL test needs: where to dial, what to send as the
// request target and Host header, and the name the TLS server is checked against.
#pragma once

#include <string>
#include <string_view>

#include "kernel/common/errors/error.h"

namespace zelk::adapter {

struct TestURL {
  std::string raw;        // the text as given
  std::string scheme;     // lower case; empty when the text has none
  std::string host;       // without brackets
  std::string port;       // empty when absent
  std::string authority;  // host and port as written, without user information
  std::string target;     // path and query, at least "/"
};

// Fails with `parse "<url>": <reason>` on malformed text. A text without a scheme or
// authority parses, with empty parts, so that the caller can reject its scheme.
Result<TestURL> ParseTestURL(std::string_view url);

}  // namespace zelk::adapter
