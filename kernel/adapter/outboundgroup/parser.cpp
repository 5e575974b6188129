/*
 * Builds one group from a configuration entry and stops at the first step that fails. The entry is
 * decoded twice: first into the common options, which later steps normalise in place, then into
 * the options of its kind during the final dispatch on type. In between, names are resolved
 * against the two tables and become one provider list, with the group's own provider ahead of
 * those from `use`. That provider also goes into the shared provider table, so parsing one entry
 * affects the entries after it.
 */
#include "kernel/adapter/outboundgroup/parser.h"

#include <utility>

#include "kernel/adapter/outboundgroup/fallback.h"
#include "kernel/adapter/outboundgroup/loadbalance.h"
#include "kernel/adapter/outboundgroup/selector.h"
#include "kernel/adapter/outboundgroup/urltest.h"
#include "kernel/adapter/provider/healthcheck.h"
#include "kernel/adapter/provider/provider.h"
#include "kernel/api/check_url.h"
#include "kernel/common/log/log.h"
#include "kernel/common/utils/text.h"

namespace zelk::adapter::outboundgroup {

using api::ProxyPtr;
using api::provider::VehicleType;

namespace {

Error ErrFormat() { return Error("format error"); }

// A group may be the proxy itself or the adapter wrapped inside it, so both are tried; a null
// adapter means no group.
bool IsGroup(const ProxyPtr& proxy) {
  if (dynamic_cast<const ProxyGroup*>(proxy.get())) return true;
  auto adapter = proxy->Adapter();
  return adapter && dynamic_cast<const ProxyGroup*>(adapter.get());
}

// Keeps the order and the repeats of `names`; one unknown name fails the whole list.
Result<std::vector<ProxyPtr>> getProxies(const ProxyTable& mapping, const std::vector<std::string>& names) {
  std::vector<ProxyPtr> out;
  for (const auto& name : names) {
    auto it = mapping.find(name);
    if (it == mapping.end()) return Failf("'{}' not found", name);
    out.push_back(it->second);
  }
  return out;
}

Result<std::vector<ProxyProviderPtr>> getProviders(const ProviderTable& mapping,
                                                   const std::vector<std::string>& names) {
  std::vector<ProxyProviderPtr> out;
  for (const auto& name : names) {
    auto it = mapping.find(name);
    if (it == mapping.end()) return Failf("'{}' not found", name);
    // Groups keep their own Compatible providers in this same table, so naming a group in `use`
    // ends up here.
    if (it->second->VehicleType() == VehicleType::Compatible) {
      return Failf("proxy group {} can't contains in `use`", name);
    }
    out.push_back(it->second);
  }
  return out;
}

void addTestUrlToProviders(const std::vector<ProxyProviderPtr>& providers, const std::string& url,
                           const api::StatusRanges& expected, const std::string& filter, unsigned interval) {
  if (providers.empty() || url.empty()) return;
  for (const auto& p : providers) p->RegisterHealthCheckTask(url, expected, filter, interval);
}

// Decodes the kind's own options from the entry and builds the group; both errors are
// returned unchanged.
template <class KindOption, class Make>
Result<api::ProxyAdapterPtr> Build(const structure::Decoder& decoder, const structure::Map& config, Make make) {
  KindOption kind;
  if (auto r = decoder.Decode(config, &kind); !r) return Fail(std::move(r.error()));
  auto group = make(kind);
  if (!group) return Fail(std::move(group.error()));
  return api::ProxyAdapterPtr(std::move(*group));
}

// "<group>: <cause>", keeping the cause reachable.
Error InGroup(const std::string& name, Error cause) {
  return Error::Wrap(fmt::format("{}: {}", name, cause.Message()), std::move(cause));
}

}  // namespace

// A member that is itself a group must already be in proxyMap, so a group has to be parsed after
// the groups it lists.
Result<api::ProxyAdapterPtr> ParseProxyGroup(const structure::Map& config, const ProxyTable& proxyMap,
                                             ProviderTable& providersMap, const std::vector<std::string>& allProxies,
                                             const std::vector<std::string>& allProviders) {
  const auto decoder = structure::GroupDecoder();
  GroupCommonOption opt;
  // A key may be absent without a decode error, so type and name are also checked for being empty.
  if (!decoder.Decode(config, &opt) || opt.Type.empty() || opt.Name.empty()) {
    return Fail(ErrFormat());
  }
  // Refers into opt, so opt.Name must not change from here on.
  const std::string& groupName = opt.Name;

  // This key and the two below only log an error; parsing carries on.
  if (config.Find("routing-mark")) {
    log::Errorln(
        "The group [{}] with routing-mark configuration was removed, please set it "
        "directly on the proxy instead",
        groupName);
  }
  if (config.Find("interface-name")) {
    log::Errorln(
        "The group [{}] with interface-name configuration was removed, please set it "
        "directly on the proxy instead",
        groupName);
  }
  if (config.Find("dialer-proxy")) {
    log::Errorln(
        "The group [{}] with dialer-proxy configuration is not allowed, please set it "
        "directly on the proxy instead",
        groupName);
  }

  // Written back to opt because the include-all step below may add this name as a member.
  if (opt.EmptyFallback.empty()) opt.EmptyFallback = "COMPATIBLE";
  auto fallbackIt = proxyMap.find(opt.EmptyFallback);
  // A group is refused as fallback with the same text as an unknown name.
  if (fallbackIt == proxyMap.end() || IsGroup(fallbackIt->second)) {
    return Failf("{}: empty fallback proxy '{}' not found", groupName, opt.EmptyFallback);
  }
  const ProxyPtr emptyFallback = fallbackIt->second;

  if (opt.IncludeAll) {
    opt.IncludeAllProxies = true;
    opt.IncludeAllProviders = true;
  }
  // Replaces a listed `use`, whereas the proxies below are added to the listed ones.
  if (opt.IncludeAllProviders) opt.Use = allProviders;
  if (opt.IncludeAllProxies) {
    if (!opt.Filter.empty()) {
      auto regs = CompileFilters(opt.Filter);
      if (!regs) return Fail(InGroup(groupName, std::move(regs.error())));
      for (const auto& name : allProxies) {
        for (const auto& re : *regs) {
          // There is no break after a match: with the filter HK`1 the name HK-1 matches both
          // patterns and is added twice.
          if (re.MatchString(name)) opt.Proxies.push_back(name);
        }
      }
    } else {
      opt.Proxies.insert(opt.Proxies.end(), allProxies.begin(), allProxies.end());
    }
    // When the filter matches nothing and no provider is in use, the empty-fallback proxy becomes
    // the only member, so the check below does not fail the entry.
    if (opt.Proxies.empty() && opt.Use.empty()) opt.Proxies = {opt.EmptyFallback};
  }

  if (opt.Proxies.empty() && opt.Use.empty()) {
    return Fail(InGroup(groupName, Error("`use` or `proxies` missing")));
  }

  auto expected = utils::NewUnsignedRanges<uint16_t>(opt.ExpectedStatus);
  if (!expected) return Fail(InGroup(groupName, std::move(expected.error())));
  // Only the text kept in opt is normalised: ' 200/204 ' becomes 200/204, and blanks alone become
  // *. The ranges in `expected` were parsed before this.
  opt.ExpectedStatus = std::string(utils::TrimSpace(opt.ExpectedStatus));
  if (opt.ExpectedStatus.empty()) opt.ExpectedStatus = "*";

  std::vector<ProxyProviderPtr> providers;
  if (!opt.Use.empty()) {
    auto used = getProviders(providersMap, opt.Use);
    if (!used) return Fail(InGroup(groupName, std::move(used.error())));
    if (!opt.URL.empty()) {
      // Passes the interval as written, 0 when unset, since the default of 300 is applied only
      // further down.
      addTestUrlToProviders(*used, opt.URL, *expected, opt.Filter, static_cast<unsigned>(opt.Interval));
    } else {
      // Borrows the first non-empty check URL in the order of `use`, and registers no task with
      // any provider.
      for (const auto& p : *used) {
        if (auto url = p->HealthCheckURL(); !url.empty()) {
          opt.URL = std::move(url);
          break;
        }
      }
      if (opt.URL.empty()) opt.URL = api::DefaultCheckURL.Load();
    }
    providers = std::move(*used);
  }

  if (!opt.Proxies.empty()) {
    auto ps = getProxies(proxyMap, opt.Proxies);
    if (!ps) return Fail(InGroup(groupName, std::move(ps.error())));
    // Has to come before the store below, which would otherwise overwrite a provider or another
    // group's entry of the same name.
    if (providersMap.contains(groupName)) {
      return Fail(InGroup(groupName, Error("duplicate provider name")));
    }
    if (opt.URL.empty()) opt.URL = api::DefaultCheckURL.Load();
    // An interval of 0 counts as unset: a fallback group without one gets 300, one with 60 keeps
    // 60, and a select group stays at 0.
    if (opt.Type != "select" && opt.Type != "relay" && opt.Interval == 0) opt.Interval = 300;
    // Covers the listed proxies only; members that come from `use` are not part of it.
    auto hc = provider::NewHealthCheck(*ps, opt.URL, static_cast<uint32_t>(opt.TestTimeout),
                                       static_cast<unsigned>(opt.Interval), opt.Lazy, *expected);
    auto own = provider::NewCompatibleProvider(groupName, *ps, std::move(hc));
    if (!own) return Fail(InGroup(groupName, std::move(own.error())));
    // Placed in front so that listed proxies come before the members of used providers.
    providers.insert(providers.begin(), *own);
    providersMap[groupName] = *own;
  }

  // Refused only after the own provider was stored, so that provider stays in providersMap. The
  // short inner error remains reachable as the cause.
  if (opt.Type == "relay") {
    return Fail(Error::Wrap(fmt::format("unsupported type: The group [{}] with relay type was removed, please using "
                                        "dialer-proxy instead",
                                        groupName),
                            Error("unsupported type")));
  }
  if (opt.Type == "select") {
    // The captures by reference hold because Build calls the maker before it returns.
    return Build<SelectorOption>(decoder, config, [&](const SelectorOption& kind) {
      return NewSelector(kind.DefaultSelected, emptyFallback, providers, opt);
    });
  }
  if (opt.Type == "fallback") {
    // No field of the kind is used here, yet an entry that does not decode as FallbackOption still
    // fails.
    return Build<FallbackOption>(decoder, config,
                                 [&](const FallbackOption&) { return NewFallback(emptyFallback, providers, opt); });
  }
  if (opt.Type == "url-test") {
    return Build<URLTestOption>(decoder, config, [&](const URLTestOption& kind) {
      return NewURLTest(kind.Tolerance, emptyFallback, providers, opt);
    });
  }
  if (opt.Type == "load-balance") {
    return Build<LoadBalanceOption>(decoder, config, [&](const LoadBalanceOption& kind) {
      return NewLoadBalance(kind.Strategy, emptyFallback, providers, opt);
    });
  }
  return Fail(Error::Wrap(fmt::format("unsupported type: {}", opt.Type), Error("unsupported type")));
}

}  // namespace zelk::adapter::outboundgroup
