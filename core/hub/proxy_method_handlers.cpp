/*
 * Binds the proxy calls to the functions that do the work and answers with their results. The
 * proxy list is answered before its handler returns. Selections and delay tests go to safeGo with
 * copied arguments, so their handlers finish without awaiting the outcome.
 */
#include "core/hub/proxy_method_handlers.h"

#include "core/common/core_state.h"
#include "core/common/delay_test_slots.h"
#include "core/hub/proxy_methods.h"
#include "core/method/dispatch.h"
#include "kernel/config/proxy_names.h"

namespace zelk::core {

netio::Task<void> getProxiesMethod(const MethodCall&, MethodResponse resp) {
  co_await resp.success(handleGetProxies(*tunnel::Default(), *config::GetProxyNameList()));
}

netio::Task<void> changeProxyMethod(const MethodCall&, MethodResponse resp, ChangeProxyParams params) {
  safeGo(resp, [resp, params]() -> netio::Task<void> {
    auto text = co_await handleChangeProxy(tunnel::Default(), selectionLock(), params);
    // A captured `resp` is const in this lambda, so success is called on a fresh copy.
    co_await MethodResponse(resp).success(std::move(text));
  });
  co_return;
}

netio::Task<void> asyncTestDelayMethod(const MethodCall&, MethodResponse resp, TestDelayParams params) {
  safeGo(resp, [resp, params]() -> netio::Task<void> {
    auto delay = co_await handleTestDelay(tunnel::Default(), delayTestSlots(), defaultDelayTestURL(), params);
    co_await MethodResponse(resp).success(std::move(delay));
  });
  co_return;
}

}  // namespace zelk::core
