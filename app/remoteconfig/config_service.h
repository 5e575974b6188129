// The configuration service: fetches the remote configuration from all its sources at once,
// applies the best one it gets (lower source index ranks higher), keeps it encrypted in the
// preferences for the next start, and finds among its API hosts one that answers, which it
// hands to the panel client. When no host answers directly, the embedded fallback proxy
// carries the probes. Everything runs on the main loop; concurrent callers of a fetch, a
// check or a silent refresh join the running one, and a generation counter drops the results
// of probes that began before a reset.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/common/async/single_flight.h"
#include "app/deployment/deployment.h"
#include "app/prefs/preferences.h"
#include "app/prefs/secure_preferences.h"
#include "app/remoteconfig/remote_config.h"
#include "app/remoteconfig/service_http.h"
#include "app/remoteconfig/source_reader.h"

namespace zelk::app {

// The panel client's side that the service drives.
class PanelClient {
 public:
  virtual ~PanelClient() = default;
  virtual std::optional<std::string> apiBaseUrl() const = 0;
  virtual void updateBaseUrl(std::optional<std::string> url) = 0;
  // A ppanel site configuration as the common configuration map of the v2board form.
  virtual ui::Json siteConfigDataToLegacyCommConfig(const ui::Json& data) const = 0;
};

// The embedded fallback proxy of the panel pages.
class EmbeddedProxy {
 public:
  virtual ~EmbeddedProxy() = default;
  // Starts it with the configuration's proxies and tests it with the URL; true when enabled.
  virtual ui::Task<bool> enableFromRemoteConfig(std::string testUrl, RemoteConfig config) = 0;
  virtual void disable() = 0;
  // The proxy directive for a request of the service.
  virtual std::string findProxy(const std::string& url) = 0;
};

struct ConfigServiceOptions {
  std::vector<std::string> sources;
  std::optional<EnvelopeKey> envelope;
  std::vector<std::string> dohResolvers;
  RemoteSourceReader::Limits resolverLimits;
  std::function<std::string()> browserUserAgent;
  ProxyStateReader reader;
  // Freshness of host validations (tests move it).
  std::function<ui::TimePoint()> now = [] { return ui::Clock::now(); };
  ui::Duration fetchWait = std::chrono::seconds(15);

  // The sources, envelope and resolvers of the deployment file.
  static ConfigServiceOptions FromDeployment(const DeploymentSettings& settings);
};

class ConfigService {
 public:
  ConfigService(ConfigServiceOptions options, Preferences& prefs, SecurePreferences& secure, PanelClient& panel,
                EmbeddedProxy& proxy);

  // Fails with the cannotGetConfig text when no source delivered a configuration.
  ui::Task<ui::Result<RemoteConfig>> fetchConfig(bool forceRefresh = false);
  ui::Task<void> ensureOssConfigLoaded();
  ui::Task<bool> loadCachedRemoteConfig();
  ui::Task<void> refreshRemoteConfigSilently();
  ui::Task<bool> checkAvailability(bool forceRefresh = false);
  ui::Task<void> awaitAvailabilityCheckIfInFlight();
  ui::Task<std::optional<std::string>> findAvailableHost(bool forceProbe, std::vector<std::string> excludeUrls = {});
  ui::Task<std::optional<std::string>> findNextAvailableHost(std::string failedUrl);
  void resetApiUrl();
  bool isHostReady() const;
  bool apiUsesDaviveRoutes() const;
  void loadCachedOssPanelKind();
  void cacheCommConfig(ui::Json config, bool fromPpanel);
  void cacheDaviveSiteData(ui::Json data);
  void clearOssSubscriptionSyncDirty() { subscription_sync_pending_ = false; }

  // The current configuration and its change notifier (none after a reset).
  const std::optional<RemoteConfig>& current() const { return current_; }
  uint64_t Listen(std::function<void(const std::optional<RemoteConfig>&)> fn);
  void Unlisten(uint64_t id);

  const std::optional<std::string>& availableHostUrl() const { return available_host_; }
  const std::optional<std::string>& lastErrorCode() const { return last_error_code_; }
  const std::optional<std::string>& lastHostError() const { return last_host_error_; }
  const std::optional<std::string>& lastConfigError() const { return last_config_error_; }
  bool subscriptionSyncPending() const { return subscription_sync_pending_; }
  const std::optional<ui::Json>& cachedCommConfig() const { return comm_config_; }
  bool cachedCommConfigFromPpanel() const { return comm_from_ppanel_; }
  const std::optional<ui::Json>& cachedSiteData() const { return site_data_; }
  bool cachedPanelKindFlag() const { return panel_kind_flag_; }
  uint64_t generation() const { return generation_; }

 private:
  struct Pass;
  struct HostProbeResult {
    std::string root;
    std::optional<ui::Json> commConfig;
    bool fromPpanel = false;
    std::optional<ui::Json> siteData;
    uint64_t settingsWritesAtStart = 0;  // settings_writes_ when the probe was sent
  };
  struct HostOutcome {
    std::optional<HostProbeResult> result;
    std::optional<std::string> error;
  };
  struct HostRace;

  ui::Task<ui::Result<RemoteConfig>> FetchPass();
  ui::Task<void> FetchSource(std::shared_ptr<Pass> pass, size_t index);
  void ApplyIfBetter(Pass& pass, size_t index, const RemoteConfig& config, std::optional<std::string> host);
  void ApplyRemoteConfig(RemoteConfig config, std::optional<std::string> host, bool persistCache);
  void OnRemoteConfigFetchedFromNetwork(const std::optional<RemoteConfig>& previous, const RemoteConfig& next);
  ui::Task<void> PersistRemoteConfigCache(RemoteConfig config);
  void Publish();

  ui::Task<ui::Result<HostProbeResult>> ProbeApiRoot(std::string root, RemoteConfig config, bool quick);
  void ApplyHostProbeResult(const HostProbeResult& r);
  ui::Task<HostOutcome> CheckHost(std::string entry, RemoteConfig config, uint64_t generation);
  ui::Task<void> RunHostCheck(std::shared_ptr<HostRace> race, std::string entry, RemoteConfig config);
  ui::Task<std::optional<std::string>> FirstAvailableHostUrl(RemoteConfig config, std::set<std::string> exclude);
  ui::Task<std::optional<std::string>> FindAvailableHostImpl(bool forceProbe, std::vector<std::string> excludeUrls);
  ui::Task<bool> CheckAvailabilityImpl(bool forceRefresh);
  ui::Task<void> SilentRefresh();

  void MarkValidated(const std::string& canonical);
  void ForgetHost();
  bool ValidationFresh(const std::string& canonical) const;

  ConfigServiceOptions options_;
  Preferences& prefs_;
  SecurePreferences& secure_;
  PanelClient& panel_;
  EmbeddedProxy& proxy_;
  ServiceHttp http_;
  RemoteSourceReader reader_;

  std::optional<RemoteConfig> current_;
  std::vector<std::pair<uint64_t, std::function<void(const std::optional<RemoteConfig>&)>>> listeners_;
  uint64_t next_listener_ = 0;
  std::optional<std::string> available_host_;
  std::optional<std::string> validated_host_;
  ui::TimePoint validated_at_{};
  std::optional<ui::Json> comm_config_;
  bool comm_from_ppanel_ = false;
  std::optional<ui::Json> site_data_;
  // Counts the writes of the three above: a probe's settings are kept only when nothing was
  // written since it was sent, so that its late answer does not bring back older settings.
  uint64_t settings_writes_ = 0;
  bool panel_kind_flag_ = false;
  ui::SingleFlight<ui::Result<RemoteConfig>> fetch_{scope_};
  bool fetch_forced_ = false;
  ui::SingleFlight<bool> check_{scope_};
  ui::SingleFlight<ui::Unit> silent_{scope_};
  uint64_t generation_ = 0;
  std::optional<std::string> last_error_code_;
  std::optional<std::string> last_host_error_;
  std::optional<std::string> last_config_error_;
  bool subscription_sync_pending_ = false;
  ui::TaskScope scope_;
};

}  // namespace zelk::app
