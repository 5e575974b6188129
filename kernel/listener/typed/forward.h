// The typed port-forward inbound "tunnel": on every address of the entry's port list a TCP
// forward and/or a UDP forward (by `network`) to the one `target`, through `proxy` when set.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kernel/api/listener.h"
#include "kernel/listener/typed/option.h"

namespace zelk::listener::typed {

struct TunnelOption : BaseOption {
  std::vector<std::string> Network;  // "tcp" and/or "udp"; other entries are skipped with a warning
  std::string Target;                // host:port

  static constexpr std::string_view kTypeName = "TunnelOption";
  static constexpr auto kFields =
      structure::Fields(structure::Embed<BaseOption>(), structure::Field("network", &TunnelOption::Network),
                        structure::Field("target", &TunnelOption::Target));
  friend bool operator==(const TunnelOption&, const TunnelOption&) = default;
};

Result<std::shared_ptr<api::InboundListener>> NewTunnel(TunnelOption option);

}  // namespace zelk::listener::typed
