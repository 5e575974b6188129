// Test support: the tunnel as rule providers and RULE-SET rules see it, installed for the life
// of the object.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kernel/rules/provider/rule_set.h"

namespace zelk::rules::provider::testing {

// An in-memory tunnel without proxy providers. The mutex guards the map, and readers get a copy
// made under the lock, so they can iterate while another thread adds.
class FakeTunnel final : public cp::Tunnel {
 public:
  std::map<std::string, cp::ProxyProviderPtr> Providers() const override { return {}; }
  std::map<std::string, cp::RuleProviderPtr> RuleProviders() const override {
    std::lock_guard lock(mu_);
    return rule_providers_;
  }
  utils::Callback<cp::RuleProviderPtr>& RuleUpdateCallback() override { return callback_; }
  void Add(cp::RuleProviderPtr p) {
    std::lock_guard lock(mu_);
    // The name is read before the assignment empties `p`; a provider already stored under that
    // name is replaced.
    rule_providers_[p->Name()] = std::move(p);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, cp::RuleProviderPtr> rule_providers_;
  utils::Callback<cp::RuleProviderPtr> callback_;
};

class ScopedTunnel {
 public:
  ScopedTunnel() : tunnel_(std::make_shared<FakeTunnel>()) { SetTunnel(tunnel_); }
  // Empties the slot instead of restoring an earlier tunnel, so these objects must not be nested.
  ~ScopedTunnel() { SetTunnel(nullptr); }
  FakeTunnel* operator->() { return tunnel_.get(); }

 private:
  std::shared_ptr<FakeTunnel> tunnel_;
};

}  // namespace zelk::rules::provider::testing
