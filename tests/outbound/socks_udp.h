// Test support: one DNS question sent as a SOCKS5 UDP datagram through a local SOCKS5 (or mixed)
// port, the way an application's UDP reaches the core; and the core configuration that routes
// everything through one proxy entry.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zelk::testing {

// Asks the A record of `name` from the DNS server on dnsHost:dnsPort through the SOCKS5 UDP
// associate of 127.0.0.1:socksPort; the first address of the answer as text, or nothing after
// `timeoutMs` without a matching reply (or on a refused association).
std::optional<std::string> DnsThroughSocks(int socksPort, int dnsPort, const std::string& name, int timeoutMs = 3000,
                                           std::array<uint8_t, 4> dnsHost = {127, 0, 0, 1});

// A configuration with the mixed port, the given proxy entry (one YAML flow mapping such as
// "{name: p, type: ss, ...}") and one rule sending all traffic to it.
std::string OneProxyConfig(int mixedPort, const std::string& proxyEntry);

// A text (a PEM block, say) as one double-quoted YAML scalar, its line breaks escaped.
std::string YamlQuoted(const std::string& text);

class CoreSession;
// Gives the session's core that configuration on a free mixed port and starts its listeners;
// the mixed port, or 0 (with the test failed) when the core refused.
int StartWithOneProxy(CoreSession& s, const std::string& proxyEntry);
// Gives the session's core the whole configuration and starts its listeners.
::testing::AssertionResult StartedWithConfig(CoreSession& s, const std::string& config);

}  // namespace zelk::testing
