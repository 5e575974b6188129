// The outbound side of a configuration: every usable outbound by name (the built-ins, the
// document's `proxies` and `proxy-groups`, and GLOBAL), and the proxy providers by name.
#pragma once

#include <map>
#include <string>

#include "kernel/api/provider/provider.h"
#include "kernel/common/errors/error.h"
#include "kernel/config/dialer_proxies.h"
#include "kernel/config/raw_config.h"

namespace zelk::config {

using ProviderTable = std::map<std::string, api::provider::ProxyProviderPtr>;

struct ParsedProxies {
  ProxyTable Proxies;
  ProviderTable Providers;
};

// Builds both tables and, on success, stores the names in document order with
// SetProxyNameList. Fails with the first error met, in the texts of
// "proxy %d: %w", "proxy %s is the duplicate name", "proxy group %d: missing name", the group
// sort's texts, "can not defined a provider called `default`", "parse proxy provider %s error:
// %w", "proxy group[%d]: %w" (index in build order), "proxy group %s: the duplicate name",
// "new GLOBAL proxy group error: %w" and the dialer-proxy checks' texts. Nothing built before
// a failure is kept.
Result<ParsedProxies> parseProxies(const RawConfig& config);

}  // namespace zelk::config
