// The realm part of the Hysteria 2 inbound: `realm-opts` as the record of the outbound's realm
// keys plus `proxy`, which carries the rendezvous requests through the tunnel; the server
// registers the socket it serves on (realm_server.h).
#pragma once

#include <optional>
#include <string>

#include "kernel/adapter/outbound/hysteria2/hysteria2.h"
#include "kernel/api/tunnel.h"
#include "kernel/common/structure/value.h"
#include "kernel/transport/hysteria2/realm_api.h"

namespace zelk::listener::sing_hysteria2 {

struct RealmOption : outbound::Hysteria2RealmOption {
  std::string Proxy;

  static constexpr std::string_view kTypeName = "Hysteria2InboundRealmOption";
  static constexpr auto kFields =
      structure::Fields(structure::Embed<outbound::Hysteria2RealmOption>(),
                        structure::Field("proxy", &RealmOption::Proxy, structure::kOmitEmpty));
};

// Nothing when `realm-opts` is absent or not enabled; the record's decoding error, the realm
// TLS error.
Result<std::optional<hysteria2::RealmOptions>> RealmOf(const structure::Value& realm_opts, api::TunnelPtr tunnel);

}  // namespace zelk::listener::sing_hysteria2
