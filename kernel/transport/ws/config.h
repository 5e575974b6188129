// What a WebSocket client connection is opened with, filled by its caller per connection.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::ca {
struct TLSConfig;
}
namespace zelk::ech {
struct Config;
}

namespace zelk::ws {

// Header values under their canonical names ("Sec-Websocket-Key"); a name may have several.
using Header = std::map<std::string, std::vector<std::string>>;

// "sec-websocket-protocol" -> "Sec-Websocket-Protocol" (names with bytes other than letters,
// digits and "-" stay as they are).
std::string CanonicalHeaderKey(std::string_view name);

struct WebsocketConfig {
  std::string Host;  // Host line (without port), authority and default TLS server name
  std::string Port;  // authority only
  std::string Path;  // may carry a query
  Header Headers;
  bool TLS = false;
  std::shared_ptr<ca::TLSConfig> TLSConfig;  // none: ALPN http/1.1 and the kernel's roots
  std::shared_ptr<const ech::Config> ECHConfig;
  int MaxEarlyData = 0;             // 0 or less: no early data
  std::string EarlyDataHeaderName;  // empty: the early data is appended to the path
  std::string ClientFingerprint;
  bool V2rayHttpUpgrade = false;          // a bare upgrade: no key, no framing
  bool V2rayHttpUpgradeFastOpen = false;  // ... and no wait for the response
};

}  // namespace zelk::ws
