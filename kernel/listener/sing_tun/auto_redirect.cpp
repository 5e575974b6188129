// The listener's side of the auto-redirect: the firewall's options, the address sets of the
// named rule sets, the redirect listeners, and in mark mode the process-wide routing mark.
#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "kernel/api/path.h"
#include "kernel/common/log/log.h"
#include "kernel/component/dialer/settings.h"
#include "kernel/listener/sing_tun/handler.h"
#include "kernel/listener/sing_tun/listener.h"
#include "kernel/listener/sing_tun/redirect_server.h"
#include "kernel/rules/provider/ipcidr_strategy.h"
#include "kernel/tun/device.h"

namespace zelk::listener::sing_tun {
namespace {

constexpr const char* kRedirectTable = "pardus";

std::vector<cidr::IpPrefix> CidrPrefixes(const std::vector<tun::Prefix>& a, const std::vector<tun::Prefix>& b) {
  std::vector<cidr::IpPrefix> out;
  for (const auto* l : {&a, &b})
    for (const auto& p : *l) out.push_back({p.Addr, p.Bits});
  return out;
}

// The provider's content when it is of IP-CIDR behaviour (it can give an address set).
std::shared_ptr<const rules::provider::IpCidrStrategy> IpCidrOf(const api::provider::RuleProviderPtr& provider) {
  // `any` stays a local because `strategy` points into it; the pointer form of any_cast gives null
  // for another type instead of throwing.
  const auto any = provider->Strategy();
  const auto* strategy = std::any_cast<std::shared_ptr<const rules::provider::RuleStrategy>>(&any);
  if (strategy == nullptr) return nullptr;
  return std::dynamic_pointer_cast<const rules::provider::IpCidrStrategy>(*strategy);
}

std::vector<std::pair<uint32_t, uint32_t>> Pairs(const std::vector<tun::Range>& in) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto& r : in) out.emplace_back(r.Start, r.End);
  return out;
}

bool Listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Builds the firewall object without starting it and loads the named rule sets. It must run before
// StartAutoRedirect, which uses auto_redirect_, the collected sets and dev.AutoRedirectMarkMode.
// An unknown rule-set name fails the call.
Result<void> Listener::PrepareAutoRedirect(const api::TunnelPtr& tunnel, tun::DeviceOptions& dev,
                                           std::vector<std::vector<uint8_t>> includeMAC,
                                           std::vector<std::vector<uint8_t>> excludeMAC) {
  // The maps are emptied so that sets from an earlier preparation do not come back when updateRule
  // rebuilds its list.
  route_address_map_.clear();
  route_exclude_address_map_.clear();
  tun::redirect::Options o;
  o.tableName = kRedirectTable;
  o.tunName = tun_name_;
  o.inet4 = !dev.Inet4Address.empty();
  o.inet6 = !dev.Inet6Address.empty();
  o.inputMark = dev.AutoRedirectInputMark;
  o.outputMark = dev.AutoRedirectOutputMark;
  const char* disable = std::getenv("DISABLE_NFTABLES");
  // getenv gives null for an unset variable, which counts as not disabled.
  o.disableNftables = disable != nullptr && api::ParseBoolText(disable);
  o.includeUID = Pairs(dev.IncludeUID);
  o.excludeUID = Pairs(dev.ExcludeUID);
  o.excludeSrcPort = Pairs(dev.ExcludeSrcPort);
  o.excludeDstPort = Pairs(dev.ExcludeDstPort);
  o.includeInterface = dev.IncludeInterface;
  o.excludeInterface = dev.ExcludeInterface;
  o.includeMAC = std::move(includeMAC);
  o.excludeMAC = std::move(excludeMAC);
  o.routeAddress = CidrPrefixes(dev.Inet4RouteAddress, dev.Inet6RouteAddress);
  o.routeExcludeAddress = CidrPrefixes(dev.Inet4RouteExcludeAddress, dev.Inet6RouteExcludeAddress);
  o.haveRouteSets = !options_.RouteAddressSet.empty();
  // Either list turns mark mode on, but only the include list counts for haveRouteSets: with one
  // exclude set and no include set, haveRouteSets is false and markMode true.
  o.markMode = !options_.RouteAddressSet.empty() || !options_.RouteExcludeAddressSet.empty();
  auto ar = tun::redirect::AutoRedirect::New(std::move(o));
  if (!ar) return Failf("initialize auto redirect: {}", ar.error().Message());
  auto_redirect_ = std::move(*ar);

  auto view = std::dynamic_pointer_cast<api::provider::Tunnel>(tunnel);
  // When the tunnel does not offer the provider interface each lookup gives null, so a named set
  // fails as not found; with no names this does not matter.
  auto find = [&](const std::string& name) { return view ? view->FindRuleProvider(name) : nullptr; };
  for (const auto& name : options_.RouteAddressSet) {
    auto p = find(name);
    if (!p) return Fail(Error("parse route-address-set: rule-set not found: " + name));
    // No push here: auto_redirect_ already exists but has not been started, and Start receives the
    // collected sets.
    updateRule(p, false, false);
  }
  for (const auto& name : options_.RouteExcludeAddressSet) {
    auto p = find(name);
    if (!p) return Fail(Error("parse route-exclude_address-set: rule-set not found: " + name));
    updateRule(p, true, false);
  }
  dev.AutoRedirectMarkMode = !options_.RouteAddressSet.empty() || !options_.RouteExcludeAddressSet.empty();
  return {};
}

// The order matters: the redirect server listens first because the firewall is started with its
// ports, and the update callback is registered last, when the firewall runs and the mark is
// claimed.
Result<void> Listener::StartAutoRedirect(const boost::asio::any_io_executor& ex, const api::TunnelPtr& tunnel,
                                         const tun::DeviceOptions& dev) {
  auto server = RedirectServer::Listen(ex, !dev.Inet4Address.empty(), !dev.Inet6Address.empty(),
                                       handler_->TypeMutation(api::Type::Redir));
  if (!server) return Failf("auto redirect: {}", server.error().Message());
  redirect_server_ = std::move(*server);
  {
    // updateRule changes the same lists under this mutex, so they are completed and handed over in
    // one step.
    std::lock_guard lock(rule_update_mutex_);
    // Named sets that gave no addresses yet still restrict: to nothing.
    auto empty = std::make_shared<const cidr::IpCidrSet>();
    if (!options_.RouteAddressSet.empty() && route_address_set_.empty()) route_address_set_ = {empty};
    if (!options_.RouteExcludeAddressSet.empty() && route_exclude_address_set_.empty())
      route_exclude_address_set_ = {empty};
    auto r = auto_redirect_->Start(redirect_server_->Port4(), redirect_server_->Port6(), route_address_set_,
                                   route_exclude_address_set_);
    if (!r) return Failf("auto redirect: {}", r.error().Message());
  }
  // PrepareAutoRedirect derives the flag from the two name lists, so without it no rule set is
  // named and there are no updates to follow.
  if (!dev.AutoRedirectMarkMode) return {};
  int32_t none = 0;
  const auto mark = static_cast<int32_t>(dev.AutoRedirectOutputMark);
  // The mark is process-wide and is taken only while it is still 0. With 7 already set, the
  // exchange fails, writes 7 into `none` and leaves the global as it was.
  if (!dialer::GlobalRoutingMark.compare_exchange_strong(none, mark))
    return Fail(Error("not allowed setting global routing-mark when working with autoRedirectMarkMode"));
  auto_redirect_output_mark_ = mark;
  {
    // The lock ends before the registration below, whose callback takes the same mutex in
    // updateRule.
    std::lock_guard lock(rule_update_mutex_);
    auto_redirect_->UpdateRouteAddressSet(route_address_set_, route_exclude_address_set_);
  }
  if (auto view = std::dynamic_pointer_cast<api::provider::Tunnel>(tunnel)) {
    // A weak reference keeps the callback from prolonging the listener's life; once the listener
    // is gone, lock() gives null and the update is ignored.
    std::weak_ptr<Listener> self = weak_from_this();
    rule_update_callback_closer_ = view->RuleUpdateCallback().Register([self](api::provider::RuleProviderPtr p) {
      if (auto l = self.lock()) l->ruleUpdateCallback(p);
    });
  }
  return {};
}

// Replaces one provider's address set and rebuilds the flat list from the map. The map is keyed by
// name, so a set updated twice still counts once. A provider that is not of IP-CIDR behaviour
// changes nothing.
void Listener::updateRule(const api::provider::RuleProviderPtr& provider, bool exclude, bool push) {
  std::lock_guard lock(rule_update_mutex_);
  const auto ipcidr = IpCidrOf(provider);
  if (!ipcidr) return;
  auto& map = exclude ? route_exclude_address_map_ : route_address_map_;
  auto& list = exclude ? route_exclude_address_set_ : route_address_set_;
  auto set = ipcidr->ToIpCidr();
  if (set) {
    map[provider->Name()] = std::move(set);
  } else {
    // Without a set the name's entry goes, so its old addresses do not linger in the rebuilt list.
    map.erase(provider->Name());
  }
  list.clear();
  for (const auto& [name, s] : map) list.push_back(s);
  if (push && auto_redirect_) auto_redirect_->UpdateRouteAddressSet(route_address_set_, route_exclude_address_set_);
}

// Updates of providers named in neither list are ignored; the others are pushed to the running
// firewall at once.
void Listener::ruleUpdateCallback(const api::provider::RuleProviderPtr& provider) {
  const auto name = provider->Name();
  if (Listed(options_.RouteAddressSet, name)) {
    updateRule(provider, false, true);
  } else if (Listed(options_.RouteExcludeAddressSet, name)) {
    updateRule(provider, true, true);
  }
}

std::optional<tun::redirect::Backend> Listener::AutoRedirectBackend() const {
  if (!auto_redirect_) return std::nullopt;
  return auto_redirect_->Which();
}

}  // namespace zelk::listener::sing_tun
