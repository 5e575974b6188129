// The selector group: every connection goes through the member a user or the core chose by
// name; when that name is not (or no longer) a member, the first member serves. It never
// tests or counts anything itself.
#pragma once

#include "kernel/adapter/outboundgroup/groupbase.h"
#include "kernel/adapter/outboundgroup/option.h"

namespace zelk::adapter::outboundgroup {

class Selector final : public ChoiceGroup {
 public:
  Selector(GroupBaseParts parts, const GroupCommonOption& option, std::string selected);

  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  Result<std::string> MarshalJSON() const override;

  void ForceSet(std::string name) override;
  netio::Task<Result<void>> Set(std::string name) override;

 private:
  // selectedProxy: the member named by the selection, else the first.
  api::ProxyPtr choose(bool touch) const override;

  GuardedText selected_;
  std::string test_url_;
};

Result<std::shared_ptr<Selector>> NewSelector(std::string defaultSelected, api::ProxyPtr emptyFallback,
                                              std::vector<ProxyProviderPtr> providers, const GroupCommonOption& option);

}  // namespace zelk::adapter::outboundgroup
