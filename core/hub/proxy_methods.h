// The proxy screen's methods: the proxies and groups with their state, the switch of a
// selector group, and the delay test of one proxy.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/method/arguments.h"
#include "kernel/common/runtime/semaphore.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::core {

// The names of `names` that `proxies` holds as groups, in list order; "GLOBAL" first when the
// list lacks it and the map holds it as a group.
std::vector<std::string> proxyGroupNames(const tunnel::ProxyMap& proxies, const std::vector<std::string>& names);

// {"proxies": every proxy of the tunnel in its JSON form, "all": proxyGroupNames}.
Json handleGetProxies(tunnel::Tunnel& tunnel, const std::vector<std::string>& names);

// Selects "proxy-name" in the selector group "group-name" (the empty name clears a forced
// choice); the result is the failure's text, empty on success. The group is looked up and a
// forced choice cleared under `selectionLock`; a thread mutex is never held across a
// suspension, so a named selection (which may test the member) is made after it is released.
netio::Task<std::string> handleChangeProxy(tunnel::TunnelPtr tunnel, std::mutex& selectionLock,
                                           ChangeProxyParams params);

// One delay test through the named proxy, bounded by a slot of `slots`: {"url", "name",
// "value"} (value -1 for a failed test or an unknown proxy), null when no slot freed within
// the timeout. `defaultURL` is used when the call gives no URL (empty: the built-in one).
netio::Task<Json> handleTestDelay(tunnel::TunnelPtr tunnel, AsyncSemaphore& slots, std::string defaultURL,
                                  TestDelayParams params);

// Logs "delay test: %q is not part of the applied config", at most once a second.
void reportMissingDelayTestProxy(const std::string& name);

}  // namespace zelk::core
