/*
 * Binds each method name to a handler wrapped in an argument adapter, so that arguments are
 * decoded before the handler sees them. The wrapper's type has to match the handler's last
 * parameter. Entries made with notBuilt or notBuiltWith keep their name in the table but answer as
 * not implemented. The map is filled once, on the first request for it, and handed out as const,
 * so lookups share it without a lock.
 */
#include "core/hub/method_table.h"

#include "core/hub/lifecycle_methods.h"
#include "core/hub/proxy_method_handlers.h"
#include "core/hub/stats_method_handlers.h"

namespace zelk::core {
namespace {

using Task = netio::Task<void>;

// Methods whose handlers the core does not carry yet answer as an unknown method would.
Task notBuilt(const MethodCall& call, MethodResponse resp) {
  co_await resp.notImplemented(call.method);
}

// T is still decoded first, so arguments of the wrong shape get the invalid-arguments error and
// only well-formed ones the not-implemented answer.
template <class T>
MethodHandler notBuiltWith() {
  return withArguments<T>([](const MethodCall& call, MethodResponse resp, T) -> Task {
    co_await resp.notImplemented(call.method);
  });
}

// Assignment through operator[] replaces silently: a name entered twice would keep only its last
// handler.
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
  // Takes no arguments, so the plain function fits the adapter directly and the template is not
  // needed.
  t["getExternalProviders"] = withoutArguments(notBuilt);
  t["getExternalProvider"] = notBuiltWith<std::string>();
  t["updateExternalProvider"] = notBuiltWith<std::string>();
  t["sideLoadExternalProvider"] = notBuiltWith<SideLoadParams>();
  t["updateGeoData"] = notBuiltWith<std::string>();
  t["startLog"] = withoutArguments(startLogMethod);
  t["stopLog"] = withoutArguments(stopLogMethod);
  t["startListener"] = withoutArguments(handleStartListener);
  t["stopListener"] = withoutArguments(handleStopListener);
  t["getCountryCode"] = withArguments<std::string>(getCountryCodeMethod);
  t["getMemory"] = withoutArguments(getMemoryMethod);
  t["clearEffect"] = withArguments<int64_t>(handleClearEffect);
  t["deleteFile"] = withArguments<std::string>(handleDelFile);
  return t;
}

}  // namespace

const MethodTable& methodTable() {
  // A function-local static is initialised once even when threads race for the first call, and the
  // returned reference stays valid until the process ends.
  static const MethodTable table = Build();
  return table;
}

}  // namespace zelk::core
