// How every HTTP request of the UI travels: through the kernel's local mixed listener while
// the proxy runs and is not suspended, direct for the local host and for images; and which
// bad certificates are accepted (the local host's always, others only when the user allowed
// insecure certificates).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zelk::app {

// What the proxy rule reads of the state store at each decision.
struct ProxyRuleState {
  bool isStart = false;
  bool suspend = false;
  int64_t mixedPort = 0;
  std::vector<std::string> credentials;  // credentials of the network settings' authentication
  bool allowInsecureCertificate = false;
};
using ProxyStateReader = std::function<ProxyRuleState()>;

// The host is "127.0.0.1", or the path names an image file.
bool shouldBypassProxyForUri(const std::string& url);
// "DIRECT" or "PROXY [user:password@]localhost:<port>".
std::string findProxyForReader(const ProxyStateReader& reader, const std::string& url);
// A certificate that did not verify is accepted for the local host, else only when allowed.
bool allowBadCertificateForReader(const ProxyStateReader& reader, const std::string& issuer, const std::string& host,
                                  int port);

// The host of a URL (without brackets for IPv6), empty when there is none.
std::string UrlHost(const std::string& url);

}  // namespace zelk::app
