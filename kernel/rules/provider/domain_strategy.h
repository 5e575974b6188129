// Rule-set content of behaviour domain: the patterns of the set, built into the succinct
// DomainSet, matched against the sniffed host or else the host.
#pragma once

#include "kernel/component/trie/domain_set.h"
#include "kernel/rules/provider/strategy.h"

namespace zelk::rules::provider {

class DomainStrategy final : public MrsRuleStrategy {
 public:
  cp::RuleBehavior Behavior() const override { return cp::RuleBehavior::Domain; }
  int Count() const override { return count_; }
  void Reset() override;
  // "+.x" counts once although it stores x as well.
  void Insert(std::string_view entry) override;
  void FinishInsert() override;
  netio::Task<bool> Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) const override;

  Result<void> FromMrs(trie::ByteSource& body, int64_t count) override;
  Result<void> WriteMrs(trie::ByteSink& body) const override;
  // Sorted by byte value; a key also stored with "+." in front is left out (the "+." entry
  // stands for it).
  void DumpMrs(const std::function<bool(const std::string&)>& consume) const override;

  // Membership of a name, without a connection.
  bool Has(std::string_view host) const { return trie::Has(set_, host); }
  const trie::DomainSetPtr& Set() const { return set_; }

 private:
  int count_ = 0;
  trie::DomainSetBuilder builder_;
  trie::DomainSetPtr set_;
};

}  // namespace zelk::rules::provider
