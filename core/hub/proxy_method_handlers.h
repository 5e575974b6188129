// Table entries of the proxy methods: getProxies, changeProxy and asyncTestDelay.
#pragma once

#include "core/method/arguments.h"

namespace zelk::core {

netio::Task<void> getProxiesMethod(const MethodCall& call, MethodResponse resp);
netio::Task<void> changeProxyMethod(const MethodCall& call, MethodResponse resp, ChangeProxyParams params);
netio::Task<void> asyncTestDelayMethod(const MethodCall& call, MethodResponse resp, TestDelayParams params);

}  // namespace zelk::core
