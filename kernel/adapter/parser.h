// The outbound parser: one `proxies` entry of a configuration or of a provider document (a map
// from text to any value) into a ready proxy, by the entry's `type`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/api/adapters.h"
#include "kernel/api/tunnel.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/structure/value.h"

namespace zelk::adapter {

// What the caller hands in; none of it can come from the entry.
struct proxyOption {
  std::shared_ptr<api::Dialer> DialerForAPI;  // no option sets it: empty for every proxy
  api::TunnelPtr TunnelForAPI;                // where a `dialer-proxy` name is looked up
  std::string ProviderName;
};
using ProxyOption = std::function<void(proxyOption&)>;

// The proxy belongs to the named provider: its ProxyInfo and its connections' provider chain
// carry the name.
ProxyOption WithProviderName(std::string name);
ProxyOption WithTunnelForAPI(api::TunnelPtr tunnel);

// Picks the kind by `type` (exactly, case matters), decodes the entry into the kind's option
// record with the outbound decoder ("_" in keys read as "-"), builds the outbound, wraps it in
// the multiplexing wrapper when `smux` is an enabled map, then in the once-closing wrapper and a
// new proxy. Fails with "missing type" (no text `type`), "unsupport proxy type: %s" (a name no
// kind has), "proxy type not supported yet: %s" (a known protocol whose outbound is not built
// yet), or the decoder's or the constructor's error unchanged.
Result<api::ProxyPtr> ParseProxy(const structure::Map& mapping, const std::vector<ProxyOption>& options = {});

}  // namespace zelk::adapter
