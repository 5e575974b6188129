// The ShadowQUIC server inbound: per address of the record a UDP socket with one ShadowQUIC
// server on it, under a self-signed P-256 certificate made for each listener (clients trust
// the JLS proof, not the certificate). Proxied streams reach the tunnel through the common
// handler, UDP packets straight, as inbound type ShadowQuic with the proven user as inbound user.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kernel/api/tunnel.h"
#include "kernel/listener/common/packet_servers.h"
#include "kernel/listener/config/shadowquic.h"
#include "kernel/listener/inbound/addition.h"
#include "kernel/listener/inbound/listen.h"

namespace zelk::listener::shadowquic {

class Listener {
 public:
  // "shadowquic: jls-upstream.addr is required", the key pair's and the QUIC version list's
  // errors, the first listen error. Without additions the traffic is named "DEFAULT-SHADOWQUIC".
  static Result<std::shared_ptr<Listener>> New(const zelk::listener::inbound::ListenConfig& lc,
                                               config::ShadowQuicServer config, api::TunnelPtr tunnel,
                                               zelk::listener::inbound::Additions additions);

  // The record with the defaults of max-idle-time, max-datagram-frame-size and cwnd.
  const config::ShadowQuicServer& Config() const { return config_; }
  std::vector<std::string> AddrList() const { return servers_->AddrList(); }
  Result<void> Close() { return servers_->Close(); }

 private:
  config::ShadowQuicServer config_;
  std::shared_ptr<listener::common::PacketServers> servers_;
};

config::ShadowQuicServer Completed(config::ShadowQuicServer config);

}  // namespace zelk::listener::shadowquic
