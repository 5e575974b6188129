// Proxy providers: named, replaceable lists of proxies that groups draw their members from.
// A proxy-set provider loads its list from a file or an HTTP subscription through the
// resource fetcher; an inline provider's list is written in the configuration; a compatible
// provider wraps a group's own proxies. Each owns a health checker. A provider is closed once:
// by an explicit Close, else when its last handle is released.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/adapter/provider/healthcheck.h"
#include "kernel/adapter/provider/subscription_info.h"
#include "kernel/api/provider/provider.h"
#include "kernel/common/structure/value.h"
#include "kernel/component/resource/fetcher.h"

namespace zelk::adapter::provider {

namespace cp = api::provider;

// Document bytes -> proxies (the proxies parser).
using ProxiesParser = std::function<Result<std::vector<ProxyPtr>>(std::string_view)>;

// The list, its version and the checker: what the provider and its fetcher's callback share.
struct ProviderState;

class BaseProvider : public cp::ProxyProvider {
 public:
  ~BaseProvider() override;

  std::string Name() const override { return name_; }
  cp::ProviderType Type() const override { return cp::ProviderType::Proxy; }
  int Count() const override;
  std::vector<ProxyPtr> Proxies() const override;
  uint32_t Version() const override;
  void Touch() override;
  netio::Task<void> HealthCheck() override;
  std::string HealthCheckURL() const override;
  void RegisterHealthCheckTask(std::string url, StatusRanges expectedStatus, std::string filter,
                               unsigned interval) override;
  // Stops the health checker (and the fetcher); later calls do nothing.
  virtual Result<void> Close();
  // The JSON object of the provider for the UI and the control interface.
  virtual Result<std::string> MarshalJSON() const = 0;

  const HealthCheckPtr& HealthChecker() const;

 protected:
  BaseProvider(std::string name, HealthCheckPtr healthCheck);
  // Starts the health loop when the checker has an interval; remembers the executor.
  netio::Task<void> StartHealthLoop();
  virtual Result<void> CloseOnce();
  std::string JSON(std::string_view vehicleType, resource::WallTime updatedAt,
                   const std::optional<SubscriptionInfo>& info) const;

  const std::string name_;
  std::shared_ptr<ProviderState> state_;

 private:
  std::atomic<bool> closed_{false};
};

class ProxySetProvider final : public BaseProvider {
 public:
  ProxySetProvider(std::string name, Duration interval, ProxiesParser parser, cp::VehiclePtr vehicle,
                   HealthCheckPtr healthCheck);

  cp::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }
  netio::Task<Result<void>> Initial() override;
  netio::Task<Result<void>> Update() override;
  Result<std::string> MarshalJSON() const override;

  std::optional<SubscriptionInfo> GetSubscriptionInfo() const;
  resource::WallTime UpdatedAt() const { return fetcher_->UpdatedAt(); }
  const cp::VehiclePtr& Vehicle() const { return fetcher_->Vehicle(); }
  // Loads content handed in by the caller as if it had been downloaded.
  netio::Task<Result<void>> SideUpdate(std::string bytes);

 private:
  friend Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(std::string, Duration, structure::List,
                                                                       ProxiesParser, cp::VehiclePtr, HealthCheckPtr);
  Result<void> CloseOnce() override;

  std::unique_ptr<resource::Fetcher<std::vector<ProxyPtr>>> fetcher_;
  struct SubscriptionSlot;
  std::shared_ptr<SubscriptionSlot> subscription_info_;
};

class InlineProvider final : public BaseProvider {
 public:
  InlineProvider(std::string name, std::vector<ProxyPtr> proxies, HealthCheckPtr healthCheck);
  cp::VehicleType VehicleType() const override { return cp::VehicleType::Inline; }
  netio::Task<Result<void>> Initial() override;
  netio::Task<Result<void>> Update() override;
  uint32_t Version() const override { return 0; }
  Result<std::string> MarshalJSON() const override;
  resource::WallTime UpdatedAt() const;

 private:
  std::atomic<int64_t> update_at_;  // system-clock nanoseconds
};

class CompatibleProvider final : public BaseProvider {
 public:
  CompatibleProvider(std::string name, std::vector<ProxyPtr> proxies, HealthCheckPtr healthCheck);
  cp::VehicleType VehicleType() const override { return cp::VehicleType::Compatible; }
  netio::Task<Result<void>> Initial() override;
  netio::Task<Result<void>> Update() override;
  uint32_t Version() const override { return 0; }
  Result<std::string> MarshalJSON() const override;
};

using ProxySetProviderPtr = std::shared_ptr<ProxySetProvider>;
using InlineProviderPtr = std::shared_ptr<InlineProvider>;
using CompatibleProviderPtr = std::shared_ptr<CompatibleProvider>;

// interval: the pull period (0: none). A non-empty payload gives the list that stands until
// the first load (the version stays 0).
Result<ProxySetProviderPtr> NewProxySetProvider(std::string name, Duration interval, structure::List payload,
                                                ProxiesParser parser, cp::VehiclePtr vehicle,
                                                HealthCheckPtr healthCheck);
// An absent payload is an empty list (which the parser refuses).
Result<InlineProviderPtr> NewInlineProvider(std::string name, std::optional<structure::List> payload,
                                            ProxiesParser parser, HealthCheckPtr healthCheck);
// "provider need one proxy at least" for an empty list. Build the checker with the same list.
Result<CompatibleProviderPtr> NewCompatibleProvider(std::string name, std::vector<ProxyPtr> proxies,
                                                    HealthCheckPtr healthCheck);

// Closes every tracked connection whose provider chain names the provider.
void CloseAllConnections(const std::string& providerName);

}  // namespace zelk::adapter::provider
