/*
 * Settles an outbound's dialer by testing three sources in turn, so a handed-in dialer wins even
 * when the entry also names a `dialer-proxy`.
 */
#include "kernel/adapter/outbound/option.h"

#include "kernel/component/dialer/dialer.h"
#include "kernel/component/proxydialer/proxydialer.h"

namespace zelk::outbound {

std::shared_ptr<api::Dialer> BasicOption::NewDialer(std::vector<dialer::Option> options) const {
  if (DialerForAPI) return DialerForAPI;
  if (!DialerProxy.empty()) return proxydialer::NewByName(DialerProxy, TunnelForAPI);
  return std::make_shared<dialer::Dialer>(dialer::NewDialer(std::move(options)));
}

}  // namespace zelk::outbound
