// The TrustTunnel server inbound: per address of the record a TCP listener with one TrustTunnel
// service on it (TLS under the record's certificate, HTTP/2 CONNECT flows) and, when the
// record's network names UDP, a UDP socket serving HTTP/3 CONNECT flows under the same
// certificate. Flows reach the
// tunnel through the common handler as inbound type TrustTunnel, with the authenticated user
// as inbound user.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kernel/api/tunnel.h"
#include "kernel/listener/config/trusttunnel.h"
#include "kernel/listener/inbound/addition.h"
#include "kernel/listener/inbound/listen.h"

namespace zelk::trusttunnel {
class Service;
}

namespace zelk::listener::common {
class PacketServers;
}

namespace zelk::listener::trusttunnel {

// Which carriers `network` asks for: entries beginning with "tcp" or "udp" in any case; none
// given means TCP alone.
struct Networks {
  bool tcp = false, udp = false;
};
Networks NetworksOf(const std::vector<std::string>& network);

class Listener {
 public:
  // The certificate loader's errors, "disallow using TrustTunnel without certificates config",
  // the refusals of what this kernel's service does not do, the first listen error. Without
  // additions the traffic is named "DEFAULT-TRUSTTUNNEL".
  static Result<std::shared_ptr<Listener>> New(const zelk::listener::inbound::ListenConfig& lc,
                                               config::TrustTunnelServer config, api::TunnelPtr tunnel,
                                               zelk::listener::inbound::Additions additions);
  ~Listener();

  const config::TrustTunnelServer& Config() const { return config_; }
  std::vector<std::string> AddrList() const;
  Result<void> Close();

 private:
  config::TrustTunnelServer config_;
  std::vector<std::shared_ptr<netio::TcpListener>> listeners_;
  std::vector<std::unique_ptr<zelk::trusttunnel::Service>> services_;
  std::shared_ptr<listener::common::PacketServers> udp_;  // the HTTP/3 sockets
};

}  // namespace zelk::listener::trusttunnel
