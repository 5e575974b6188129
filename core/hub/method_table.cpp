#include "core/hub/method_table.h"

#include <malloc.h>

#include "core/hub/geo_methods.h"
#include "core/hub/provider_methods.h"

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
  t["getExternalProviders"] = getExternalProvidersMethod();
  t["getExternalProvider"] = getExternalProviderMethod();
  t["updateExternalProvider"] = updateExternalProviderMethod();
  t["sideLoadExternalProvider"] = sideLoadExternalProviderMethod();
  t["updateGeoData"] = updateGeoDataMethod();
  t["startLog"] = withoutArguments(notBuilt);
  t["stopLog"] = withoutArguments(notBuilt);
  t["startListener"] = withoutArguments(notBuilt);
  t["stopListener"] = withoutArguments(notBuilt);
  t["getCountryCode"] = notBuiltWith<std::string>();
  t["getMemory"] = withoutArguments(notBuilt);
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
