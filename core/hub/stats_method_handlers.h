// Table entries of the methods over the statistics manager, the log stream and the country
// database: getConnections, closeConnections, resetConnections, closeConnection, startLog,
// stopLog, getTraffic, getTotalTraffic, resetTraffic, getMemory and getCountryCode.
#pragma once

#include <string>

#include "core/method/method_call.h"

namespace zelk::core {

netio::Task<void> getConnectionsMethod(const MethodCall& call, MethodResponse resp);
netio::Task<void> closeConnectionsMethod(const MethodCall& call, MethodResponse resp);
netio::Task<void> resetConnectionsMethod(const MethodCall& call, MethodResponse resp);
netio::Task<void> closeConnectionMethod(const MethodCall& call, MethodResponse resp, std::string id);
netio::Task<void> startLogMethod(const MethodCall& call, MethodResponse resp);
netio::Task<void> stopLogMethod(const MethodCall& call, MethodResponse resp);
netio::Task<void> getTrafficMethod(const MethodCall& call, MethodResponse resp, bool onlyProxy);
netio::Task<void> getTotalTrafficMethod(const MethodCall& call, MethodResponse resp, bool onlyProxy);
netio::Task<void> resetTrafficMethod(const MethodCall& call, MethodResponse resp);
netio::Task<void> getMemoryMethod(const MethodCall& call, MethodResponse resp);
netio::Task<void> getCountryCodeMethod(const MethodCall& call, MethodResponse resp, std::string address);

}  // namespace zelk::core
