/*
 * Gathers address prefixes into one set, merges them when the input ends and tests destination
 * addresses against the result. A binary body replaces that set as a whole.
 */
#include "kernel/rules/provider/ipcidr_strategy.h"

#include "kernel/common/log/log.h"

namespace zelk::rules::provider {

void IpCidrStrategy::Reset() {
  count_ = 0;
  // A new set rather than a cleared one: whoever still holds the pointer from ToIpCidr keeps the
  // old ranges.
  set_ = std::make_shared<cidr::IpCidrSet>();
}

void IpCidrStrategy::Insert(std::string_view entry) {
  if (!set_) set_ = std::make_shared<cidr::IpCidrSet>();
  if (!set_->AddIpCidrForString(entry)) {
    log::Warnln("invalid Ipcidr:[{}]", entry);
    return;
  }
  ++count_;
}

void IpCidrStrategy::FinishInsert() {
  if (set_) (void)set_->Merge();
}

netio::Task<bool> IpCidrStrategy::Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) const {
  // Resolving comes first because it may fill in DstIP, which the next line tests. A connection
  // still without an address does not match.
  if (helper.ResolveIP) co_await helper.ResolveIP();
  if (!set_ || !metadata.DstIP) co_return false;
  co_return set_->IsContain(*metadata.DstIP);
}

Result<void> IpCidrStrategy::FromMrs(trie::ByteSource& body, int64_t count) {
  auto set = cidr::ReadIpCidrSet(body);
  if (!set) return Fail(std::move(set.error()));
  set_ = std::move(*set);
  count_ = CountFromMrs(count);
  return {};
}

Result<void> IpCidrStrategy::WriteMrs(trie::ByteSink& body) const {
  if (!set_) return Fail(Error("nil cidrSet"));
  return set_->WriteBin(body);
}

void IpCidrStrategy::DumpMrs(const std::function<bool(const std::string&)>& consume) const {
  if (!set_) return;
  set_->Foreach([&](const cidr::IpPrefix& prefix) { return consume(prefix.String()); });
}

}  // namespace zelk::rules::provider
