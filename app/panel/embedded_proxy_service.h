// The embedded fallback proxy: when the service's own requests (the remote configuration, the
// host probes, the panel) cannot get out directly, the core runs a small configuration made
// of the remote configuration's fallback proxies behind one selector, listening on a port of
// its own; the proxy with the lowest delay towards the panel is selected there, and from then
// on the service's requests go through that port. Main loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/core/controller/core_controller.h"
#include "app/http/proxy_rule.h"
#include "app/remoteconfig/config_service.h"

namespace zelk::app {

class EmbeddedProxyService : public EmbeddedProxy {
 public:
  static constexpr int64_t kPort = 7892;
  static constexpr const char* kGroup = "GLOBAL";

  struct Options {
    std::string homeDir;  // the core's data directory: its config.yaml is written there
    int64_t port = kPort;
    // The local proxy's state; read only once the root screen has attached.
    ProxyStateReader reader;
    std::function<bool()> attached;
    // The loaded remote configuration, and a fetch of it when none is loaded.
    std::function<std::optional<RemoteConfig>()> remoteConfig;
    std::function<ui::Task<ui::Result<RemoteConfig>>()> fetchConfig;
    // The remote configuration's "TestUrl" as the core's test URL: itself when it is a URL,
    // else the built-in default.
    std::function<std::string(const std::string&)> resolveTestUrl;
    // Connects and initialises the core when it is not yet (the first start is still on its
    // way); unset: the core is taken as it is.
    std::function<ui::Task<ui::Result<void>>()> ensureCoreReady;
    ui::Duration setupPoll = std::chrono::milliseconds(50);
  };

  EmbeddedProxyService(CoreController& core, Options options);

  // "DIRECT" for 127.0.0.1; the embedded port while enabled; the local proxy's mixed port
  // while it runs (after attach) and is not suspended; "DIRECT" otherwise and on any failure.
  std::string findProxy(const std::string& url) override;
  // Enables it with the configuration's fallback proxies, the preferred test URL first.
  ui::Task<bool> enableFromRemoteConfig(std::string testUrl, RemoteConfig config) override;
  // The same with the loaded configuration, fetched when none is; false when the fetch fails.
  ui::Task<bool> enableFromRemoteConfig(std::string testUrl);
  // True when the proxy is now enabled with a working fallback proxy selected.
  ui::Task<bool> enableWithProxies(ui::Json proxies, std::string testUrl);
  void disable() override { enabled_ = false; }
  bool enabled() const { return enabled_; }

  // The entries with a "name" and a "type" (both non-empty texts), the first of each name.
  static ui::Json normalizeProxies(const ui::Json& proxies);
  // The core configuration of the normalised entries: one selector that all traffic uses.
  ui::Json EmbeddedDocument(const ui::Json& proxies) const;

 private:
  bool isMainProxyRunning() const;
  ui::Task<bool> Enable(ui::Json proxies, std::string preferredTestUrl, std::string remoteTestUrl);
  ui::Task<ui::Result<void>> ensureProxyRuntime(ui::Json proxies, std::vector<std::string> names,
                                                std::string coreTestUrl);
  // Fails when the core answers that its listeners did not all open.
  ui::Task<ui::Result<void>> StartListening();
  ui::Task<ui::Result<void>> WriteAndApply(ui::Json proxies, std::vector<std::string> names, std::string coreTestUrl);
  ui::Task<std::optional<std::string>> selectAvailableProxy(std::vector<std::string> names,
                                                            std::vector<std::string> testUrls);
  std::string ResolvedTestUrl(const std::string& remoteTestUrl) const;

  CoreController& core_;
  Options options_;
  bool enabled_ = false;
  bool setup_in_progress_ = false;
  std::optional<std::string> last_applied_proxies_;
};

}  // namespace zelk::app
