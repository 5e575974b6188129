/*
 * Forwards both calls to the system proxy control, starting the cleanup's task so callers get a
 * future.
 */
#include "app/lib/desktop_platform.h"
#include "app/proxy/system_proxy.h"

namespace zelk::app {

void setSystemProxyDataDir(std::string dir) { SetSystemProxyDataDir(std::move(dir)); }

ui::Future<bool> stopSystemProxy(bool flushDns) { return ui::Start(networkCleanup().stopSystemProxy(flushDns)); }

}  // namespace zelk::app
