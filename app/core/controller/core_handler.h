// The core's methods as typed calls: each picks its method, builds the argument from a
// parameter record, sets the call's time limit, and turns the reply (or its absence after the
// limit) into a typed result. Failures of the core link pass through unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/core/rpc/rpc.h"
#include "app/models/common.h"
#include "app/models/core.h"

namespace zelk::app {

class CoreHandlerInterface {
 public:
  static constexpr std::chrono::seconds kSetupTimeout{45};
  static constexpr std::chrono::seconds kDelayTimeout{30};
  static constexpr int64_t kDelayTestTimeoutMs = 8000;

  virtual ~CoreHandlerInterface() = default;
  // The reply's result, or none when the call timed out.
  virtual ui::Future<ui::Result<std::optional<Json>>> invokeMethod(CoreMethod method, Json arguments,
                                                                   std::optional<ui::Duration> timeout) = 0;

  ui::Task<ui::Result<bool>> init(InitParams params);
  ui::Task<ui::Result<bool>> isInit();
  // The text calls answer the core's text: empty on success, the failure's text otherwise.
  ui::Task<ui::Result<std::string>> setupConfig(SetupParams params);
  ui::Task<ui::Result<std::string>> updateConfig(UpdateParams params);
  // The configuration record read from the file, or none after the time limit.
  ui::Task<ui::Result<std::optional<Json>>> getConfig(std::string path);
  ui::Task<ui::Result<std::string>> validateConfigBytes(std::string bytes);
  ui::Task<ui::Result<std::optional<Json>>> getProxies();
  ui::Task<ui::Result<std::string>> changeProxy(ChangeProxyParams params);
  ui::Task<ui::Result<std::optional<Delay>>> asyncTestDelay(std::string testUrl, std::string proxyName);
  ui::Task<ui::Result<Traffic>> getTraffic(bool onlyProxy);
  ui::Task<ui::Result<Traffic>> getTotalTraffic(bool onlyProxy);
  void resetTraffic();
  ui::Task<ui::Result<std::vector<TrackerInfo>>> getConnections();
  ui::Task<ui::Result<void>> closeConnection(std::string id);
  ui::Task<ui::Result<void>> closeConnections();
  ui::Task<ui::Result<void>> resetConnections();
  ui::Task<ui::Result<std::vector<ExternalProvider>>> getExternalProviders();
  ui::Task<ui::Result<std::optional<ExternalProvider>>> getExternalProvider(std::string name);
  ui::Task<ui::Result<std::string>> updateGeoData(std::string geoName);
  // The core's answer awaited: the stream's state is known once it comes.
  ui::Task<ui::Result<void>> startLog();
  ui::Task<ui::Result<void>> stopLog();
  ui::Task<ui::Result<bool>> startListener();
  ui::Task<ui::Result<bool>> stopListener();
  ui::Task<ui::Result<std::string>> clearEffect(int64_t profileId);
  ui::Task<ui::Result<void>> crash();

 protected:
  enum class Expect { boolean, object, array, text };
  // The reply checked against the expected JSON type; none passes through.
  ui::Task<ui::Result<std::optional<Json>>> _invokeMethod(CoreMethod method, Json arguments,
                                                          std::optional<ui::Duration> timeout, Expect expect);
  // A text reply; none fails with "no_response".
  ui::Task<ui::Result<std::string>> _invokeMessage(Json arguments, CoreMethod method,
                                                   std::optional<ui::Duration> timeout = std::nullopt);
  ui::Task<ui::Result<bool>> _invokeBool(CoreMethod method, Json arguments = nullptr);
  ui::Task<ui::Result<Traffic>> _invokeTraffic(CoreMethod method, bool onlyProxy);
  ui::Task<ui::Result<void>> _invokeDropped(CoreMethod method, Json arguments = nullptr);
  ui::Task<void> _invokeLogged(CoreMethod method);
  void _invokeDetached(CoreMethod method);

  ui::TaskScope scope_;
};

}  // namespace zelk::app
