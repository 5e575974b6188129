/*
 * Builds the outbounds of a configuration by name, together with the proxy providers that groups
 * draw on. Entries go in by stages: built-ins, the document's proxies, its providers, its groups
 * in dependency order, then the reserved provider and GLOBAL. The order matters because later
 * stages look up by name what earlier ones stored, and because a name already in the table makes a
 * later entry a duplicate. The names are collected in document order along the way and published
 * only when everything has succeeded.
 */
#include "kernel/config/proxies.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "kernel/adapter/outbound/direct.h"
#include "kernel/adapter/outbound/reject.h"
#include "kernel/adapter/outboundgroup/option.h"
#include "kernel/adapter/outboundgroup/parser.h"
#include "kernel/adapter/outboundgroup/selector.h"
#include "kernel/adapter/parser.h"
#include "kernel/adapter/provider/healthcheck.h"
#include "kernel/adapter/provider/parser.h"
#include "kernel/adapter/provider/provider.h"
#include "kernel/adapter/proxy.h"
#include "kernel/config/proxy_groups.h"
#include "kernel/config/proxy_names.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::config {
namespace {

namespace outboundgroup = adapter::outboundgroup;
namespace provider = adapter::provider;

constexpr std::string_view kGlobal = "GLOBAL";
// A document may not use this name, because parseProxies stores its own provider under it at the
// end and would overwrite the user's.
constexpr std::string_view kReservedProvider = "default";

void AddBuiltIns(ProxyTable& proxies) {
  const api::ProxyAdapterPtr builtIns[] = {
      outbound::NewDirect(),     outbound::NewReject(), outbound::NewRejectDrop(),
      outbound::NewCompatible(), outbound::NewPass(),   outbound::NewPassRule(),
  };
  for (const auto& adapter : builtIns) proxies[adapter->Name()] = adapter::NewProxy(adapter);
}

// The provider behind GLOBAL: every listed name's outbound except the pass kinds, in list order.
Result<api::provider::ProxyProviderPtr> ReservedProvider(const ProxyTable& proxies,
                                                         const std::vector<std::string>& names) {
  std::vector<api::ProxyPtr> members;
  for (const std::string& name : names) {
    // at() throws on an unknown name, so this may run only after every proxy and group in the list
    // has been stored.
    const api::ProxyPtr& proxy = proxies.at(name);
    if (proxy->Type() == api::AdapterType::Pass || proxy->Type() == api::AdapterType::PassRule) {
      continue;
    }
    members.push_back(proxy);
  }
  // The health check has to be made first, as the next line moves `members` away.
  auto hc = provider::NewHealthCheck(members, "", 5000, 0, true, {});
  auto made = provider::NewCompatibleProvider(std::string(kReservedProvider), std::move(members), std::move(hc));
  if (!made) return Fail(std::move(made.error()));
  return api::provider::ProxyProviderPtr(std::move(*made));
}

}  // namespace

Result<ParsedProxies> parseProxies(const RawConfig& config) {
  const api::TunnelPtr tunnel = tunnel::Default();
  ParsedProxies out;
  ProxyTable& proxies = out.Proxies;
  ProviderTable& providers = out.Providers;
  AddBuiltIns(proxies);

  // Only these two built-ins are listed. The other four can be used by name but appear neither in
  // the name list nor behind GLOBAL.
  std::vector<std::string> names = {"DIRECT", "REJECT"};
  std::vector<std::string> allProxies;

  const std::vector<Mapping> noEntries;
  const std::vector<Mapping>& proxyEntries = config.Proxy ? *config.Proxy : noEntries;
  for (std::size_t i = 0; i < proxyEntries.size(); ++i) {
    auto proxy = adapter::ParseProxy(proxyEntries[i], {adapter::WithTunnelForAPI(tunnel)});
    if (!proxy) return Failf("proxy {}: {}", i, proxy.error());
    std::string name = (*proxy)->Name();
    // The table already holds the built-ins, so a proxy called DIRECT or PASS is refused here as
    // well.
    if (proxies.contains(name)) return Failf("proxy {} is the duplicate name", name);
    proxies[name] = std::move(*proxy);
    names.push_back(name);
    allProxies.push_back(std::move(name));
  }

  // A copy, since the sort below reorders it and the raw configuration is const.
  std::vector<Mapping> groups = config.ProxyGroup ? *config.ProxyGroup : noEntries;
  bool userGlobal = false;
  for (std::size_t k = 0; k < groups.size(); ++k) {
    const structure::Value* name = groups[k].Find("name");
    if (name == nullptr || !name->IsString()) return Failf("proxy group {}: missing name", k);
    userGlobal = userGlobal || name->AsString() == kGlobal;
    // Names are taken before the sort, which keeps them in document order.
    names.push_back(name->AsString());
  }
  // Afterwards a group comes later than the groups it lists, so its members are in the table when
  // it is built.
  if (auto r = proxyGroupsDagSort(groups); !r) return Fail(std::move(r.error()));

  std::vector<std::string> allProviders;
  if (config.ProxyProvider) {
    for (const auto& [name, mapping] : *config.ProxyProvider) {
      if (name == kReservedProvider) {
        return Failf("can not defined a provider called `{}`", name);
      }
      auto made = provider::ParseProxyProvider(name, mapping, tunnel);
      if (!made) return Failf("parse proxy provider {} error: {}", name, made.error());
      providers[name] = std::move(*made);
      allProviders.push_back(name);
    }
  }
  // Gives the groups an alphabetical view of the document's own proxies and providers; `names`
  // keeps its document order.
  std::sort(allProxies.begin(), allProxies.end());
  std::sort(allProviders.begin(), allProviders.end());

  for (std::size_t m = 0; m < groups.size(); ++m) {
    auto group = outboundgroup::ParseProxyGroup(groups[m], proxies, providers, allProxies, allProviders);
    // The index counts in sorted order: if the first group lists the second, the second is built
    // first and reported as group 0.
    if (!group) return Failf("proxy group[{}]: {}", m, group.error());
    std::string name = (*group)->Name();
    if (proxies.contains(name)) return Failf("proxy group {}: the duplicate name", name);
    proxies[name] = adapter::NewProxy(std::move(*group));
  }

  // Needs the finished groups, because `names` includes them, a user's own GLOBAL among them.
  auto reserved = ReservedProvider(proxies, names);
  if (!reserved) return Fail(std::move(reserved.error()));
  providers[std::string(kReservedProvider)] = *reserved;

  if (!userGlobal) {
    outboundgroup::GroupCommonOption option;
    option.Name = kGlobal;
    option.Lazy = false;  // nothing but the name is set
    auto global = outboundgroup::NewSelector("", proxies.at("COMPATIBLE"), {*reserved}, option);
    if (!global) return Failf("new GLOBAL proxy group error: {}", global.error());
    proxies[std::string(kGlobal)] = adapter::NewProxy(std::move(*global));
  }

  // Runs once all outbounds exist, as a dialer proxy may name one declared later.
  if (auto r = validateDialerProxies(proxies); !r) return Fail(std::move(r.error()));
  // Comes after the last check, so a failed parse leaves the previously published list in place.
  SetProxyNameList(std::move(names));
  return out;
}

}  // namespace zelk::config
