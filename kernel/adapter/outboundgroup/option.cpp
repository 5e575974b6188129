/*
 * Builds the group base options from the common ones, taking over the fallback and the providers.
 * The test URL and the UDP switch are not passed on; LoadBalance reads them from the common
 * options itself.
 */
#include "kernel/adapter/outboundgroup/option.h"

#include <utility>

namespace zelk::adapter::outboundgroup {

GroupBaseOption BaseOptionOf(api::AdapterType kind, api::ProxyPtr emptyFallback,
                             std::vector<ProxyProviderPtr> providers, const GroupCommonOption& option) {
  // A setting added to both records has to be copied here too, or the group keeps its default.
  GroupBaseOption out;
  out.Name = option.Name;
  out.Type = kind;
  out.Hidden = option.Hidden;
  out.Icon = option.Icon;
  out.Filter = option.Filter;
  out.ExcludeFilter = option.ExcludeFilter;
  out.ExcludeType = option.ExcludeType;
  out.TestTimeout = option.TestTimeout;
  out.MaxFailedTimes = option.MaxFailedTimes;
  out.EmptyFallback = std::move(emptyFallback);
  out.Providers = std::move(providers);
  return out;
}

}  // namespace zelk::adapter::outboundgroup
