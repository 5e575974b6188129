// The URL-test group (the class is URLTestGroup, as a member cannot share its class's name
// URLTest): connections go through the member with the lowest last delay for the
// group's test URL, and the choice changes only when another live member is faster by more
// than the tolerance. A live pinned member wins. The choice is made on demand, at most once
// per 10 seconds for all callers together, and afresh after a pin change or a health check.
#pragma once

#include <chrono>
#include <mutex>

#include "kernel/adapter/outboundgroup/groupbase.h"
#include "kernel/adapter/outboundgroup/option.h"

namespace zelk::adapter::outboundgroup {

class URLTestGroup final : public ChoiceGroup {
 public:
  // How long one choice serves every caller.
  static constexpr std::chrono::seconds kFastReuse{10};

  URLTestGroup(GroupBaseParts parts, const GroupCommonOption& option, uint16_t tolerance);

  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override;
  Result<std::string> MarshalJSON() const override;
  // Tests the members against the group's own test URL; `url` is not used.
  netio::Task<Result<DelayMap>> URLTest(Context ctx, std::string url, api::StatusRanges expected) override;

  void ForceSet(std::string name) override;
  netio::Task<Result<void>> Set(std::string name) override;

 private:
  // fast: the kept choice while it is younger than kFastReuse, else a new one.
  api::ProxyPtr choose(bool touch) const override;
  api::ProxyPtr computeFast(bool touch) const;
  void resetFast() const;
  // Forgets the choice, checks the providers, and forgets it again.
  Trigger urlTestHealthCheck();

  GuardedText selected_;
  std::string test_url_;
  std::string expected_status_;
  uint16_t tolerance_;

  // The kept choice: the computation runs under fast_mu_, so concurrent callers wait for it
  // and share its result (the pickers here are plain calls, not tasks).
  mutable std::mutex fast_mu_;
  mutable api::ProxyPtr fast_node_;
  mutable api::ProxyPtr fast_result_;
  mutable std::chrono::steady_clock::time_point fast_time_;
};

Result<std::shared_ptr<URLTestGroup>> NewURLTest(uint16_t tolerance, api::ProxyPtr emptyFallback,
                                                 std::vector<ProxyProviderPtr> providers,
                                                 const GroupCommonOption& option);

}  // namespace zelk::adapter::outboundgroup
