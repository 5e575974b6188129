#include "core/hub/method_table.h"

#include "core/hub/lifecycle_methods.h"

namespace zelk::core {
namespace {

using Task = netio::Task<void>;

// Methods whose handlers the core does not carry yet answer as an unknown method would.
Task notBuilt(const MethodCall& call, MethodResponse resp) {
  co_await resp.notImplemented(call.method);
}

template <class T>
MethodHandler notBuiltWith() {
  return withArguments<T>([](const MethodCall& call, MethodResponse resp, T) -> Task {
    co_await resp.notImplemented(call.method);
  });
}

MethodTable Build() {
  MethodTable t;
  t["initVorta"] = withArguments<InitParams>(handleInitVorta);
  t["getIsInit"] = withoutArguments(handleGetIsInit);
  t["forceGc"] = withoutArguments(handleForceGC);
  t["shutdown"] = withoutArguments(handleShutdown);
  t["validateConfig"] = withArguments<std::string>(handleValidateConfig);
  t["validateConfigBytes"] = withArguments<std::string>(handleValidateConfigBytes);
  t["updateConfig"] = notBuiltWith<UpdateParams>();
  t["setupConfig"] = withDefaults(handleSetupConfig);
  t["getConfig"] = withArguments<std::string>(handleGetConfig);
  t["getConfigBytes"] = withArguments<std::string>(handleGetConfigBytes);
  t["getProxies"] = withoutArguments(notBuilt);
  t["changeProxy"] = notBuiltWith<ChangeProxyParams>();
  t["getTraffic"] = notBuiltWith<bool>();
  t["getTotalTraffic"] = notBuiltWith<bool>();
  t["resetTraffic"] = withoutArguments(notBuilt);
  t["asyncTestDelay"] = notBuiltWith<TestDelayParams>();
  t["getConnections"] = withoutArguments(notBuilt);
  t["closeConnections"] = withoutArguments(notBuilt);
  t["resetConnections"] = withoutArguments(notBuilt);
  t["closeConnection"] = notBuiltWith<std::string>();
  t["getExternalProviders"] = withoutArguments(notBuilt);
  t["getExternalProvider"] = notBuiltWith<std::string>();
  t["updateExternalProvider"] = notBuiltWith<std::string>();
  t["sideLoadExternalProvider"] = notBuiltWith<SideLoadParams>();
  t["updateGeoData"] = notBuiltWith<std::string>();
  t["startLog"] = withoutArguments(notBuilt);
  t["stopLog"] = withoutArguments(notBuilt);
  t["startListener"] = withoutArguments(handleStartListener);
  t["stopListener"] = withoutArguments(handleStopListener);
  t["getCountryCode"] = notBuiltWith<std::string>();
  t["getMemory"] = withoutArguments(notBuilt);
  t["clearEffect"] = withArguments<int64_t>(handleClearEffect);
  t["deleteFile"] = withArguments<std::string>(handleDelFile);
  return t;
}

}  // namespace

const MethodTable& methodTable() {
  static const MethodTable table = Build();
  return table;
}

}  // namespace zelk::core
