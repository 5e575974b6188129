// Rule-set content of behaviour ipcidr: address prefixes merged into sorted ranges, matched
// against the destination address (resolved first when the helper allows it).
#pragma once

#include <memory>

#include "kernel/component/cidr/ip_cidr_set.h"
#include "kernel/rules/provider/strategy.h"

namespace zelk::rules::provider {

class IpCidrStrategy final : public MrsRuleStrategy {
 public:
  cp::RuleBehavior Behavior() const override { return cp::RuleBehavior::IPCIDR; }
  int Count() const override { return count_; }
  void Reset() override;
  void Insert(std::string_view entry) override;
  void FinishInsert() override;
  netio::Task<bool> Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) const override;

  Result<void> FromMrs(trie::ByteSource& body, int64_t count) override;
  Result<void> WriteMrs(trie::ByteSink& body) const override;
  // Each range as the fewest prefixes that cover it, in address order.
  void DumpMrs(const std::function<bool(const std::string&)>& consume) const override;

  // The address set (null before Reset); the TUN inbound routes these ranges.
  std::shared_ptr<const cidr::IpCidrSet> ToIpCidr() const { return set_; }
  bool Contains(const netio::IPAddr& ip) const { return cidr::MatchIp(set_.get(), ip); }

 private:
  int count_ = 0;
  std::shared_ptr<cidr::IpCidrSet> set_;
};

}  // namespace zelk::rules::provider
