// CoreController: the one typed facade of the UI over the core process. It forwards the life
// cycle to the core service, prepares the data directory and geo databases before the core's
// first initialisation, checks the configuration the core reads from a profile, and builds
// the proxies page's groups from the core's proxies.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/core/controller/core_handler.h"
#include "app/core/service/core_service.h"
#include "app/models/derived/derived_state.h"

namespace zelk::app {

// The core service as the typed handler.
class CoreServiceHandler : public CoreHandlerInterface {
 public:
  explicit CoreServiceHandler(std::shared_ptr<CoreService> service) : service_(std::move(service)) {}
  ui::Future<ui::Result<std::optional<Json>>> invokeMethod(CoreMethod method, Json arguments,
                                                           std::optional<ui::Duration> timeout) override {
    return service_->invokeMethod(method, std::move(arguments), timeout);
  }

 private:
  std::shared_ptr<CoreService> service_;
};

struct CoreControllerPaths {
  std::string homeDir;    // the data directory
  std::string assetsDir;  // holds data/<geo database> for the first start
};

class CoreController {
 public:
  static constexpr const char* kGeoDatabases[] = {"GEOIP.primedb", "GEOIP.dat", "GEOSITE.dat", "ASN.mmdb"};

  // The handler defaults to the service itself.
  CoreController(std::shared_ptr<CoreService> service, CoreControllerPaths paths,
                 std::shared_ptr<CoreHandlerInterface> handler = nullptr);
  // Created on first use over the process-wide core service, never replaced.
  static CoreController& instance();

  DesktopCoreLifecycle::Outcome start() { return service_->start(); }
  DesktopCoreLifecycle::Outcome stop() { return service_->stop(); }
  DesktopCoreLifecycle::Outcome restart() { return service_->restart(); }
  DesktopCoreLifecycle::Outcome close() { return service_->close(); }
  bool isConnected() const { return service_->isConnected(); }

  ui::Task<ui::Result<bool>> init(int64_t version);
  ui::Task<ui::Result<bool>> isInit() { return handler_->isInit(); }
  ui::Task<ui::Result<std::string>> setupConfig(SetupParams p) { return handler_->setupConfig(std::move(p)); }
  ui::Task<ui::Result<std::string>> setupConfigRaw(SetupParams p) { return handler_->setupConfig(std::move(p)); }
  ui::Task<ui::Result<std::string>> updateConfig(UpdateParams p) { return handler_->updateConfig(std::move(p)); }
  // The profile's configuration as the core reads it, with its rule list under "rules".
  ui::Task<ui::Result<Json>> getConfig(int64_t profileId);
  ui::Task<ui::Result<std::string>> validateConfigBytes(std::string bytes) {
    return handler_->validateConfigBytes(std::move(bytes));
  }
  ui::Task<ui::Result<std::vector<Group>>> getProxiesGroups(std::string defaultTestUrl, DelayMap delayMap,
                                                            SelectedMap selectedMap, ProxiesSortType sortType);
  ui::Task<ui::Result<std::string>> changeProxy(ChangeProxyParams p) { return handler_->changeProxy(std::move(p)); }
  ui::Task<ui::Result<std::optional<Delay>>> getDelay(std::string testUrl, std::string proxyName) {
    return handler_->asyncTestDelay(std::move(testUrl), std::move(proxyName));
  }
  ui::Task<ui::Result<Traffic>> getTraffic(bool onlyProxy) { return handler_->getTraffic(onlyProxy); }
  ui::Task<ui::Result<Traffic>> getTotalTraffic(bool onlyProxy) { return handler_->getTotalTraffic(onlyProxy); }
  void resetTraffic() { handler_->resetTraffic(); }
  ui::Task<ui::Result<std::vector<TrackerInfo>>> getConnections() { return handler_->getConnections(); }
  ui::Task<ui::Result<void>> closeConnection(std::string id) { return handler_->closeConnection(std::move(id)); }
  ui::Task<ui::Result<void>> closeConnections() { return handler_->closeConnections(); }
  ui::Task<ui::Result<void>> resetConnections() { return handler_->resetConnections(); }
  ui::Task<ui::Result<std::vector<ExternalProvider>>> getExternalProviders() {
    return handler_->getExternalProviders();
  }
  ui::Task<ui::Result<std::optional<ExternalProvider>>> getExternalProvider(std::string name) {
    return handler_->getExternalProvider(std::move(name));
  }
  ui::Task<ui::Result<std::string>> updateGeoData(std::string geoName) {
    return handler_->updateGeoData(std::move(geoName));
  }
  ui::Task<ui::Result<void>> startLog() { return handler_->startLog(); }
  ui::Task<ui::Result<void>> stopLog() { return handler_->stopLog(); }
  ui::Task<ui::Result<bool>> startListener() { return handler_->startListener(); }
  ui::Task<ui::Result<bool>> stopListener() { return handler_->stopListener(); }
  ui::Task<ui::Result<std::string>> clearEffect(int64_t profileId) { return handler_->clearEffect(profileId); }
  ui::Task<ui::Result<void>> crash() { return handler_->crash(); }

  const CoreControllerPaths& paths() const { return paths_; }

 private:
  ui::Result<void> PrepareHomeDir() const;

  CoreControllerPaths paths_;
  std::shared_ptr<CoreService> service_;
  std::shared_ptr<CoreHandlerInterface> handler_;
};

}  // namespace zelk::app
