// The option keys every outbound entry accepts; each outbound's own option record embeds this
// first, then its `name` and the kind's keys.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kernel/api/adapters.h"
#include "kernel/api/enums.h"
#include "kernel/api/tunnel.h"
#include "kernel/common/structure/decoder.h"
#include "kernel/component/dialer/options.h"

namespace zelk::outbound {

struct BasicOption {
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int RoutingMark = 0;
  api::DNSPrefer IPVersion = api::DNSPrefer::DualStack;
  // Another proxy or group through which this adapter reaches its server.
  std::string DialerProxy;
  // Handed in by the parser's caller, never read from the configuration.
  std::shared_ptr<api::Dialer> DialerForAPI;
  // The tunnel whose proxies `dialer-proxy` names, handed in by the parser's caller.
  api::TunnelPtr TunnelForAPI;
  std::string ProviderName;

  // The adapter's dialer: DialerForAPI when set; else, with `dialer-proxy`, the dialer
  // through the proxy of that name in TunnelForAPI (the options are then not used); else the
  // outbound dialer with the options.
  std::shared_ptr<api::Dialer> NewDialer(std::vector<dialer::Option> options) const;
  api::TunnelPtr NewTunnel() const { return TunnelForAPI; }

  static constexpr std::string_view kTypeName = "BasicOption";
  static constexpr auto kFields =
      structure::Fields(structure::Field("tfo", &BasicOption::TFO, structure::kOmitEmpty),
                        structure::Field("mptcp", &BasicOption::MPTCP, structure::kOmitEmpty),
                        structure::Field("interface-name", &BasicOption::Interface, structure::kOmitEmpty),
                        structure::Field("routing-mark", &BasicOption::RoutingMark, structure::kOmitEmpty),
                        structure::Field("ip-version", &BasicOption::IPVersion, structure::kOmitEmpty),
                        structure::Field("dialer-proxy", &BasicOption::DialerProxy, structure::kOmitEmpty));
};

}  // namespace zelk::outbound
