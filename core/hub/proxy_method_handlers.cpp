#include "core/hub/proxy_method_handlers.h"

#include "core/hub/proxy_methods.h"
#include "kernel/config/proxy_names.h"

namespace zelk::core {

netio::Task<void> getProxiesMethod(const MethodCall&, MethodResponse resp) {
  co_await resp.success(handleGetProxies(*tunnel::Default(), *config::GetProxyNameList()));
}

}  // namespace zelk::core
