/*
 * Decides whether a connection matches by asking a rule provider that is looked up by name in a
 * process-wide tunnel slot. SetTunnel fills the slot and each match reads it afresh, so existing
 * rules follow a replaced tunnel. Match awaits the provider and may let it resolve the host,
 * whereas MatchDomain and MatchIp fill new metadata and get their answer without a task. On both
 * paths a missing tunnel or provider means no match, not an error.
 */
#include "kernel/rules/provider/rule_set.h"

#include "kernel/common/atomic/typed.h"
#include "kernel/rules/provider/provider.h"

namespace zelk::rules::provider {
namespace {

// A function-local static is built on first use, so the slot is ready even when other static
// initialisation reaches it early.
atomic::TypedValue<std::shared_ptr<cp::Tunnel>>& TunnelSlot() {
  static atomic::TypedValue<std::shared_ptr<cp::Tunnel>> slot;
  return slot;
}

// The metadata with source and destination exchanged until the guard ends.
class SwappedSrcDst {
 public:
  // Undoing is the same exchange done again, so nothing else may swap the metadata while the guard
  // lives.
  explicit SwappedSrcDst(api::Metadata& m) : m_(m) { m_.SwapSrcDst(); }
  ~SwappedSrcDst() { m_.SwapSrcDst(); }
  SwappedSrcDst(const SwappedSrcDst&) = delete;
  SwappedSrcDst& operator=(const SwappedSrcDst&) = delete;

 private:
  api::Metadata& m_;
};

bool MatchWithoutTask(const std::string& providerName, api::Metadata& metadata) {
  auto p = FindRuleProvider(providerName);
  return p != nullptr && MatchWithoutHelper(*p, metadata);
}

}  // namespace

void SetTunnel(std::shared_ptr<cp::Tunnel> tunnel) { TunnelSlot().Store(std::move(tunnel)); }

std::shared_ptr<cp::Tunnel> CurrentTunnel() { return TunnelSlot().Load(); }

cp::RuleProviderPtr FindRuleProvider(const std::string& name) {
  // The local pointer keeps the tunnel alive during the lookup, even if SetTunnel replaces it
  // meanwhile.
  auto tunnel = CurrentTunnel();
  if (!tunnel) return nullptr;
  return tunnel->FindRuleProvider(name);
}

// A source rule is stored as no-resolve whatever the caller passed. Match depends on that, because
// it swaps the addresses only in its no-resolve branch.
RuleSet::RuleSet(std::string ruleProviderName, std::string adapter, bool isSrc, bool noResolveIP)
    : rule_provider_name_(std::move(ruleProviderName)),
      adapter_(std::move(adapter)),
      is_src_(isSrc),
      no_resolve_ip_(isSrc || noResolveIP) {}

netio::Task<api::MatchResult> RuleSet::Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) {
  // Held in the coroutine frame, so the provider survives a suspension even if the tunnel drops
  // it.
  auto provider = FindRuleProvider(rule_provider_name_);
  if (!provider) co_return api::MatchResult{false, adapter_};
  bool matched = false;
  if (!no_resolve_ip_) {
    matched = co_await provider->Match(metadata, helper);
  } else {
    // The caller's helper is const, so the resolver is removed from a copy, which lives until the
    // awaited match has ended.
    api::RuleMatchHelper noResolve = helper;
    noResolve.ResolveIP = nullptr;
    if (is_src_) {
      // The guard spans the whole await; the addresses are restored when the block is left, also
      // by an exception.
      SwappedSrcDst swapped(metadata);
      matched = co_await provider->Match(metadata, noResolve);
    } else {
      matched = co_await provider->Match(metadata, noResolve);
    }
  }
  co_return api::MatchResult{matched, adapter_};
}

bool RuleSet::MatchDomain(const std::string& domain) const {
  api::Metadata m;
  m.Host = domain;
  return MatchWithoutTask(rule_provider_name_, m);
}

bool RuleSet::MatchIp(const netio::IPAddr& ip) const {
  api::Metadata m;
  m.DstIP = ip;
  return MatchWithoutTask(rule_provider_name_, m);
}

std::shared_ptr<RuleSet> NewRuleSet(std::string ruleProviderName, std::string adapter, bool isSrc, bool noResolveIP) {
  return std::make_shared<RuleSet>(std::move(ruleProviderName), std::move(adapter), isSrc, noResolveIP);
}

Result<api::RulePtr> NewRuleSetRule(std::string_view ruleProviderName, std::string_view adapter, bool isSrc,
                                    bool noResolveIP, const common::ParseRuleFunc&) {
  return api::RulePtr(NewRuleSet(std::string(ruleProviderName), std::string(adapter), isSrc, noResolveIP));
}

}  // namespace zelk::rules::provider
