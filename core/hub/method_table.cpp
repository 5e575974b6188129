#include "core/hub/method_table.h"

#include <malloc.h>

#include "core/hub/proxy_method_handlers.h"
#include "core/hub/stats_method_handlers.h"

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

Task forceGc(const MethodCall&, MethodResponse resp) {
  ::malloc_trim(0);  // hand freed heap pages back to the system
  co_await resp.success(true);
}

MethodTable Build() {
  MethodTable t;
  t["initVorta"] = notBuiltWith<InitParams>();
  t["getIsInit"] = withoutArguments(notBuilt);
  t["forceGc"] = withoutArguments(forceGc);
  t["shutdown"] = withoutArguments(notBuilt);
  t["validateConfig"] = notBuiltWith<std::string>();
  t["validateConfigBytes"] = notBuiltWith<std::string>();
  t["updateConfig"] = notBuiltWith<UpdateParams>();
  t["setupConfig"] = withDefaults([](const MethodCall& call, MethodResponse resp, SetupParams) -> Task {
    co_await resp.notImplemented(call.method);
  });
  t["getConfig"] = notBuiltWith<std::string>();
  t["getConfigBytes"] = notBuiltWith<std::string>();
  t["getProxies"] = withoutArguments(getProxiesMethod);
  t["changeProxy"] = notBuiltWith<ChangeProxyParams>();
  t["getTraffic"] = withArguments<bool>(getTrafficMethod);
  t["getTotalTraffic"] = withArguments<bool>(getTotalTrafficMethod);
  t["resetTraffic"] = withoutArguments(resetTrafficMethod);
  t["asyncTestDelay"] = notBuiltWith<TestDelayParams>();
  t["getConnections"] = withoutArguments(getConnectionsMethod);
  t["closeConnections"] = withoutArguments(closeConnectionsMethod);
  t["resetConnections"] = withoutArguments(resetConnectionsMethod);
  t["closeConnection"] = withArguments<std::string>(closeConnectionMethod);
  t["getExternalProviders"] = withoutArguments(notBuilt);
  t["getExternalProvider"] = notBuiltWith<std::string>();
  t["updateExternalProvider"] = notBuiltWith<std::string>();
  t["sideLoadExternalProvider"] = notBuiltWith<SideLoadParams>();
  t["updateGeoData"] = notBuiltWith<std::string>();
  t["startLog"] = withoutArguments(startLogMethod);
  t["stopLog"] = withoutArguments(stopLogMethod);
  t["startListener"] = withoutArguments(notBuilt);
  t["stopListener"] = withoutArguments(notBuilt);
  t["getCountryCode"] = withArguments<std::string>(getCountryCodeMethod);
  t["getMemory"] = withoutArguments(getMemoryMethod);
  t["clearEffect"] = notBuiltWith<int64_t>();
  t["deleteFile"] = notBuiltWith<std::string>();
  return t;
}

}  // namespace

const MethodTable& methodTable() {
  static const MethodTable table = Build();
  return table;
}

}  // namespace zelk::core
