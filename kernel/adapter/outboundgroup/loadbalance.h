// The load-balance group: spreads connections over the live members by consistent hashing
// of the destination (the default), round-robin, or sticky sessions keyed by source and
// destination. It has no manual selection and reports no current member.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kernel/adapter/outboundgroup/groupbase.h"
#include "kernel/adapter/outboundgroup/option.h"

namespace zelk::adapter::outboundgroup {

// Picks a member from a never-empty list; holds the strategy's own state.
using StrategyFn =
    std::function<api::ProxyPtr(const std::vector<api::ProxyPtr>& proxies, const api::Metadata& metadata, bool touch)>;

// Jump Consistent Hash (Lamping and Veach): a bucket in [0, buckets) for the key.
int32_t jumpHash(uint64_t key, int32_t buckets);
// The destination as the hashing strategies see it: an IP literal host itself, else the
// host's registrable domain, else the destination IP text, else "".
std::string getKey(const api::Metadata& metadata);
// The source IP text followed by getKey.
std::string getKeyWithSrcAndDst(const api::Metadata& metadata);

// The strategy of a name ("", "consistent-hashing", "round-robin", "sticky-sessions"), bound
// to the test URL; other names fail with "unsupported strategy: <name>".
Result<StrategyFn> NewStrategy(const std::string& name, std::string url);

class LoadBalance final : public GroupBase {
 public:
  LoadBalance(GroupBaseParts parts, const GroupCommonOption& option, StrategyFn strategy);

  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override;
  bool IsL3Protocol(const api::Metadata& metadata) override;
  bool SupportUDP() const override { return !disable_udp_; }
  Result<std::string> MarshalJSON() const override;
  api::ProxyPtr Unwrap(const api::Metadata& metadata, bool touch) override;
  std::string Now() override { return ""; }

 private:
  bool disable_udp_;
  StrategyFn strategy_fn_;
  std::string test_url_;
  std::string expected_status_;
};

Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const std::string& strategy, api::ProxyPtr emptyFallback,
                                                    std::vector<ProxyProviderPtr> providers,
                                                    const GroupCommonOption& option);

}  // namespace zelk::adapter::outboundgroup
