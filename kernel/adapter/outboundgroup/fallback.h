// The fallback group: each connection goes through the first member alive for the group's
// test URL. A pinned member is honoured while it is alive and dropped as soon as a pick finds
// it dead; dial failures feed the failure counter, which starts a health check.
#pragma once

#include "kernel/adapter/outboundgroup/groupbase.h"
#include "kernel/adapter/outboundgroup/option.h"

namespace zelk::adapter::outboundgroup {

class Fallback final : public ChoiceGroup {
 public:
  Fallback(GroupBaseParts parts, const GroupCommonOption& option);

  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  Result<std::string> MarshalJSON() const override;

  void ForceSet(std::string name) override;
  // Pins the member; a dead one is tested first (at most 5 s) so the next pick may keep it.
  netio::Task<Result<void>> Set(std::string name) override;

 private:
  // findAliveProxy: the live pin, else the first live member (after a dead pin: after it).
  api::ProxyPtr choose(bool touch) const override;

  std::string test_url_;
  // Cleared by picks (which may run in const operations such as the JSON writer).
  mutable GuardedText selected_;
  std::string expected_status_;
};

Result<std::shared_ptr<Fallback>> NewFallback(api::ProxyPtr emptyFallback, std::vector<ProxyProviderPtr> providers,
                                              const GroupCommonOption& option);

}  // namespace zelk::adapter::outboundgroup
