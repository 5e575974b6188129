// Turns one `proxy-groups` entry of the kernel configuration into a proxy group: decodes its
// options, resolves the empty-fallback proxy, expands the include-all keys, looks up the
// listed proxies and providers, makes the group's own compatible provider and calls the
// constructor of the kind named by `type`.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "kernel/api/adapters.h"
#include "kernel/api/provider/provider.h"
#include "kernel/common/structure/value.h"

namespace zelk::adapter::outboundgroup {

using ProxyTable = std::map<std::string, api::ProxyPtr>;
using ProviderTable = std::map<std::string, api::provider::ProxyProviderPtr>;

// allProxies and allProviders: the names of every configured proxy and proxy provider, sorted.
// A group that lists proxies leaves its compatible provider in `providers` under its name,
// also when a later step fails.
Result<api::ProxyAdapterPtr> ParseProxyGroup(const structure::Map& config, const ProxyTable& proxyMap,
                                             ProviderTable& providersMap, const std::vector<std::string>& allProxies,
                                             const std::vector<std::string>& allProviders);

}  // namespace zelk::adapter::outboundgroup
