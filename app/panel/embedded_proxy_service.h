// The embedded fallback proxy: when no API host of the remote configuration answers
// directly, the core runs a small configuration of its own made of the configuration's
// embedded proxies, listening on its own port, and the service's requests go through it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/core/controller/core_controller.h"
#include "app/http/http_client.h"
#include "app/remoteconfig/config_service.h"

namespace zelk::app {

class EmbeddedProxyService : public EmbeddedProxy {
 public:
  static constexpr int64_t kPort = 7892;

  struct Options {
    std::string homeDir;  // the core's data directory: its config.yaml is written there
    int64_t port = kPort;
    // The local proxy's state; read only once the root screen has attached.
    ProxyStateReader reader;
    std::function<bool()> attached;
    // The current remote configuration, for enableFromRemoteConfig without one.
    std::function<std::optional<RemoteConfig>()> remoteConfig;
    ui::Duration testLimit = std::chrono::seconds(8);
  };

  EmbeddedProxyService(CoreController& core, Options options);

  // "DIRECT" for 127.0.0.1; the embedded port while enabled; the local proxy's mixed port
  // while it runs (after attach) and is not suspended; "DIRECT" otherwise and on any failure.
  std::string findProxy(const std::string& url) override;
  // Applies the configuration's proxies in the core and fetches the test URL through them;
  // true when that worked and the proxy is enabled.
  ui::Task<bool> enableFromRemoteConfig(std::string testUrl, RemoteConfig config) override;
  ui::Task<bool> enableFromRemoteConfig(std::string testUrl);
  void disable() override { enabled_ = false; }
  bool enabled() const { return enabled_; }

  // The core configuration of the embedded proxies: every proxy in one selector that all
  // traffic uses; none when there are no proxies.
  std::optional<ui::Json> EmbeddedDocument(const RemoteConfig& config) const;

 private:
  CoreController& core_;
  Options options_;
  bool enabled_ = false;
  HttpClient http_;
};

}  // namespace zelk::app
