/*
 * Holds the tunnel's replaceable configuration and gives readers consistent views of it. Update
 * calls build a new immutable object first, then swap it in under mu_, so a reader that loaded the
 * old object keeps it intact. Proxies and providers are additionally merged into one cached map,
 * which is reused while the provider versions recorded with it still match. The executor and retry
 * policy sit under a separate mutex, and the status decides which inbound types are admitted.
 */
#include "kernel/tunnel/tunnel.h"

#include <algorithm>
#include <cctype>

#include "kernel/component/nat/table.h"

namespace zelk::tunnel {

std::string_view String(TunnelMode m) {
  switch (m) {
    case TunnelMode::Global:
      return "global";
    case TunnelMode::Rule:
      return "rule";
    case TunnelMode::Direct:
      return "direct";
  }
  return "Unknown";
}

Result<void> UnmarshalText(TunnelMode& target, std::string_view text) {
  std::string lower(text);
  // The text is lowered on a copy, so "RULE" matches "rule". The unsigned char parameter matters
  // because std::tolower is undefined for negative values, which bytes above 127 can be as plain
  // char.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (auto m : {TunnelMode::Global, TunnelMode::Rule, TunnelMode::Direct}) {
    if (lower == String(m)) {
      target = m;
      return {};
    }
  }
  return Fail(Error("invalid mode", ErrorKind::kInvalidArgument));
}

std::string_view String(TunnelStatus s) {
  switch (s) {
    case TunnelStatus::Suspend:
      return "suspend";
    case TunnelStatus::Inner:
      return "inner";
    case TunnelStatus::Running:
      return "running";
  }
  return "Unknown";
}

// Rules and proxies start as empty objects because readers dereference them unchecked; providers_
// gets no object here, so its readers test for null.
Tunnel::Tunnel()
    : rules_(std::make_shared<const RuleState>()),
      proxies_(std::make_shared<const ProxyMap>()),
      nat_table_(std::make_shared<nat::Table>()),
      process_finder_(SystemProcessFinder()),
      manager_(statistic::DefaultManager()) {}

Tunnel::~Tunnel() {
  // Datagrams still queued are released, and the workers see the close and end.
  for (auto& q : udp_queues_) {
    for (auto& p : q->items.Close()) p->Drop();
  }
}

void Tunnel::UpdateRules(RuleList rules, SubRules subRules, RuleProviderMap ruleProviders) {
  auto state = std::make_shared<RuleState>();
  state->rules = std::move(rules);
  state->subRules = std::move(subRules);
  state->ruleProviders = std::move(ruleProviders);
  // The new state is complete before the lock is taken, so rules, sub-rules and rule providers
  // become visible in a single swap.
  std::unique_lock lock(mu_);
  rules_.Store(std::move(state));
}

void Tunnel::UpdateProxies(ProxyMap proxies, ProviderMap providers) {
  auto p = std::make_shared<const ProxyMap>(std::move(proxies));
  auto pp = std::make_shared<const ProviderMap>(std::move(providers));
  std::unique_lock lock(mu_);
  proxies_.Store(std::move(p));
  providers_.Store(std::move(pp));
  // Lock order is mu_, then cache_mu_, as in AllProxies; reversing it in one place could deadlock.
  // The view must be dropped here because its version check looks only at providers and would miss
  // a changed proxy map.
  std::lock_guard cache(cache_mu_);
  all_proxies_.reset();
  provider_versions_.reset();
}

void Tunnel::UpdateSniffer(SnifferDispatcherPtr dispatcher) {
  std::unique_lock lock(mu_);
  // Read before the dispatcher is moved from on the next line.
  const bool on = dispatcher && dispatcher->Enable();
  sniffer_.Store(std::move(dispatcher));
  sniffing_.store(on);
}

void Tunnel::SetSniffing(bool on) {
  auto d = sniffer_.Load();
  if (!d || !d->Enable()) return;
  std::unique_lock lock(mu_);
  sniffing_.store(on);
}

// The shared lock keeps UpdateProxies from swapping between the two loads, so proxies and
// providers belong to the same update. Callers can share mu_, so cache_mu_ serialises their use of
// the cached view.
ProxyMapPtr Tunnel::AllProxies() {
  std::shared_lock lock(mu_);
  std::lock_guard cache(cache_mu_);
  auto providers = providers_.Load();
  const size_t count = providers ? providers->size() : 0;
  // Equal sizes plus a match for each current name prove the sets equal. With {a:3, b:1} cached
  // and {a:3, c:1} current, both sizes are 2, but c is not found and the map is rebuilt.
  if (all_proxies_ && provider_versions_ && provider_versions_->size() == count) {
    bool current = true;
    if (providers) {
      for (const auto& [name, p] : *providers) {
        auto it = provider_versions_->find(name);
        if (it == provider_versions_->end() || !p || it->second != p->Version()) {
          current = false;
          break;
        }
      }
    }
    if (current) return all_proxies_;
  }
  auto merged = std::make_shared<ProxyMap>(*proxies_.Load());
  auto versions = std::make_shared<std::map<std::string, uint32_t>>();
  if (providers) {
    // Providers are visited in name order, so on a duplicate proxy name the last provider wins.
    // Each version is read before its proxies: if it moves on in between, the older number is
    // recorded and the next call rebuilds.
    for (const auto& [name, p] : *providers) {
      if (!p) continue;
      (*versions)[name] = p->Version();
      for (const auto& proxy : p->Proxies()) {
        if (proxy) (*merged)[proxy->Name()] = proxy;
      }
    }
  }
  all_proxies_ = std::move(merged);
  provider_versions_ = std::move(versions);
  return all_proxies_;
}

void Tunnel::InvalidateAllProxies() {
  std::lock_guard cache(cache_mu_);
  all_proxies_.reset();
  provider_versions_.reset();
}

ProviderMapPtr Tunnel::ProvidersSnapshot() const {
  std::shared_lock lock(mu_);
  return providers_.Load();
}

RuleProviderMapPtr Tunnel::RuleProvidersSnapshot() const {
  std::shared_lock lock(mu_);
  auto state = rules_.Load();
  // The aliasing constructor points at the member but shares ownership of the whole RuleState, so
  // the result outlives a later UpdateRules. Rules and SubRuleLists do the same.
  return RuleProviderMapPtr(state, &state->ruleProviders);
}

RuleListPtr Tunnel::Rules() const {
  auto state = rules_.Load();
  return RuleListPtr(state, &state->rules);
}

SubRulesPtr Tunnel::SubRuleLists() const {
  auto state = rules_.Load();
  return SubRulesPtr(state, &state->subRules);
}

std::map<std::string, api::provider::ProxyProviderPtr> Tunnel::Providers() const {
  auto p = providers_.Load();
  return p ? *p : ProviderMap{};
}

std::map<std::string, api::provider::RuleProviderPtr> Tunnel::RuleProviders() const {
  return rules_.Load()->ruleProviders;
}

api::provider::RuleProviderPtr Tunnel::FindRuleProvider(const std::string& name) const {
  auto state = rules_.Load();
  auto it = state->ruleProviders.find(name);
  return it == state->ruleProviders.end() ? nullptr : it->second;
}

void Tunnel::SetExecutor(boost::asio::any_io_executor ex) {
  std::lock_guard lock(config_mu_);
  executor_ = std::move(ex);
}

std::optional<boost::asio::any_io_executor> Tunnel::executor() const {
  std::lock_guard lock(config_mu_);
  return executor_;
}

void Tunnel::SetRetryPolicy(RetryPolicy p) {
  std::lock_guard lock(config_mu_);
  retry_policy_ = p;
}

RetryPolicy Tunnel::GetRetryPolicy() const {
  std::lock_guard lock(config_mu_);
  return retry_policy_;
}

// During Inner, an api::Type::Inner connection passes and other types are refused; Suspend reaches
// the default and refuses all.
bool Tunnel::isHandle(api::Type type) const {
  switch (status_.Load()) {
    case TunnelStatus::Running:
      return true;
    case TunnelStatus::Inner:
      return type == api::Type::Inner;
    default:
      return false;
  }
}

// 2 CPUs give 4 workers, 16 give 16, and a count of 0 still gives 4.
size_t Tunnel::udpWorkerCount(size_t cpus) { return std::max<size_t>(cpus, 4); }

// Initialisation of the static runs once even if threads race on the first call. The tunnel is
// created through make_shared because shared_from_this needs an owning shared_ptr.
const TunnelPtr& Default() {
  // Never destroyed: connection tasks still running at exit keep using it.
  static const TunnelPtr* t = new TunnelPtr(std::make_shared<Tunnel>());
  return *t;
}

}  // namespace zelk::tunnel
