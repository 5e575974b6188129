// The TLSMirror camouflage of a server inbound: every accepted connection is relayed record by
// record to the mirrored TLS server (reached through the kernel's tunnel), and the listener
// hands out only the hidden connections of clients that know the primary key; anyone else only
// ever talks to the mirrored server.
#pragma once

#include <memory>
#include <string>

#include "kernel/api/tunnel.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/transport/tlsmirror/config.h"

namespace zelk::listener::tlsmirror {

struct Settings {
  zelk::tlsmirror::Config Config;  // on when its PrimaryKey is set
  std::string Dest;                // host:port of the mirrored TLS server
  std::string Proxy;               // special proxy of the connections to it

  bool Enabled() const { return !Config.PrimaryKey.empty(); }
  friend bool operator==(const Settings&, const Settings&) = default;
};

class Builder {
 public:
  Builder(Settings settings, api::TunnelPtr tunnel) : settings_(std::move(settings)), tunnel_(std::move(tunnel)) {}
  std::shared_ptr<netio::TcpListener> NewListener(std::shared_ptr<netio::TcpListener> listener) const;

 private:
  Settings settings_;
  api::TunnelPtr tunnel_;
};

// The primary key's errors ("tlsmirror primary key must be standard base64 and decode to 32
// bytes"); "tlsmirror: dest is required".
Result<std::shared_ptr<Builder>> New(api::TunnelPtr tunnel, const Settings& settings);

// The tunnel the protocol handler hands its connections to: a connection to the enrolment
// control host of the key is answered here, as the client's enrolment check expects; every
// other one goes on to `tunnel`. The key's error.
Result<api::TunnelPtr> WrapTunnel(api::TunnelPtr tunnel, const Settings& settings);

}  // namespace zelk::listener::tlsmirror
