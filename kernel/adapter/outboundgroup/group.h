// The interfaces of proxy groups: a group is an outbound (it stands in the proxy table beside
// the real proxies) that answers for a member chosen among its providers' proxies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/api/adapters.h"
#include "kernel/api/provider/provider.h"

namespace zelk::adapter::outboundgroup {

// A member list as the group caches it: shared with every caller and never changed after it
// was made (a new list replaces it).
using ProxyList = std::shared_ptr<const std::vector<api::ProxyPtr>>;
// Member name to delay in milliseconds.
using DelayMap = std::map<std::string, uint16_t>;

class ProxyGroup : public api::ProxyAdapter {
 public:
  virtual bool Hidden() const = 0;
  virtual std::string Icon() const = 0;
  // The name of the member the group would use now; empty for load-balance groups.
  virtual std::string Now() = 0;
  virtual std::vector<api::provider::ProxyProviderPtr> Providers() const = 0;
  virtual ProxyList Proxies() = 0;
  // Marks the providers as in use, for lazy health checks.
  virtual void Touch() = 0;
  // Tests every member at once; fails with "get delay: all proxies timeout" when none answered.
  virtual netio::Task<Result<DelayMap>> URLTest(Context ctx, std::string url, api::StatusRanges expected) = 0;
};

// A group whose member a user or the core chooses by name.
class SelectAble {
 public:
  virtual ~SelectAble() = default;
  // Takes the name without any check; the empty name clears the choice.
  virtual void ForceSet(std::string name) = 0;
  // Fails with "proxy not exist" when no member has the name. A fallback group may test the
  // member first (at most 5 s).
  virtual netio::Task<Result<void>> Set(std::string name) = 0;
};

}  // namespace zelk::adapter::outboundgroup
