// Name servers reached through a layer-3 outbound's own tunnel (WireGuard, OpenVPN, ...): the
// outbound reads its `dns` list with the configuration's name-server parser, which the
// configuration layer lends through a hook (it sits above the outbounds), and gets a resolver
// whose upstreams dial through the outbound itself.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/api/adapters.h"
#include "kernel/common/errors/error.h"
#include "kernel/component/resolver/resolver.h"
#include "kernel/dns/client.h"

namespace zelk::outbound::tunneldns {

using NameServerParser = std::function<Result<std::vector<dns::NameServer>>(const std::vector<std::string>&)>;

// Installed once at start by the configuration layer; replaces any earlier one.
void SetNameServerParser(NameServerParser parser);
// The installed parser's answer; "name-server parser is not installed" without one.
Result<std::vector<dns::NameServer>> ParseNameServers(const std::vector<std::string>& servers);

// A resolver over the servers, each reached through `outbound`, with AAAA answers when ipv6.
// The resolver holds the outbound weakly (the outbound owns the resolver): once the outbound
// is gone its queries fail with "proxy adapter is gone". Parse errors come back unchanged.
Result<resolver::ResolverPtr> NewResolver(const std::vector<std::string>& servers,
                                          std::weak_ptr<api::ProxyAdapter> outbound, bool ipv6);

}  // namespace zelk::outbound::tunneldns
