// The TUIC server inbound: per address of the record a UDP socket with one TUIC server on it,
// serving version 4 (tokens) and version 5 (UUID users) clients. Relayed streams reach the
// tunnel through the common handler, datagrams straight, as inbound type Tuic; version 5
// traffic carries the user's UUID as its inbound user.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kernel/api/tunnel.h"
#include "kernel/listener/common/packet_servers.h"
#include "kernel/listener/config/tuic.h"
#include "kernel/listener/inbound/addition.h"
#include "kernel/listener/inbound/listen.h"

namespace zelk::listener::tuic {

class Listener {
 public:
  // The TLS errors (QuicServerTLS), the first listen error. Without additions the traffic is
  // named "DEFAULT-TUIC".
  static Result<std::shared_ptr<Listener>> New(const zelk::listener::inbound::ListenConfig& lc,
                                               config::TuicServer config, api::TunnelPtr tunnel,
                                               zelk::listener::inbound::Additions additions);

  // The record with its defaults filled in and the relay size the server uses.
  const config::TuicServer& Config() const { return config_; }
  std::vector<std::string> AddrList() const { return servers_->AddrList(); }
  Result<void> Close() { return servers_->Close(); }

 private:
  config::TuicServer config_;
  std::shared_ptr<listener::common::PacketServers> servers_;
};

// The defaults the server applies to zero values, and the relay size: a packet with its TUIC
// header and an IPv6 target fits a QUIC datagram frame of at most 1400 bytes.
config::TuicServer Completed(config::TuicServer config);

}  // namespace zelk::listener::tuic
