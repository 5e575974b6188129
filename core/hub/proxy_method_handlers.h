// Table entries of the proxy methods: getProxies, changeProxy and asyncTestDelay.
#pragma once

#include "core/method/arguments.h"

namespace zelk::core {

netio::Task<void> getProxiesMethod(const MethodCall& call, MethodResponse resp);

}  // namespace zelk::core
