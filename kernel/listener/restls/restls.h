// The Restls camouflage of a server inbound: the inbound's listener hands out only the streams
// of clients that proved the password; everyone else is relayed through the kernel's tunnel to
// the real site the layer imitates.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kernel/api/tunnel.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/transport/restls/server.h"

namespace zelk::listener::restls {

// The inbound's "res-tls" settings.
struct Settings {
  bool Enable = false;
  std::string Dest;  // the real site, host:port
  std::string Password;
  std::string RestlsScript;  // empty: the default script
  int64_t MinRecordLen = 0;
  uint64_t RateLimit = 0;  // bits per second of the relay to the site, 0 = unlimited
  std::string Proxy;       // special proxy of the connections to the site

  friend bool operator==(const Settings&, const Settings&) = default;
};

class Builder {
 public:
  explicit Builder(std::shared_ptr<const zelk::restls::ServerConfig> config) : config_(std::move(config)) {}
  // Each accepted connection runs the Restls server in a task of its own; the ones that fail
  // are closed, the others reach Accept in the order their handshakes finish.
  std::shared_ptr<netio::TcpListener> NewListener(std::shared_ptr<netio::TcpListener> listener) const;
  const zelk::restls::ServerConfig& Config() const { return *config_; }

 private:
  std::shared_ptr<const zelk::restls::ServerConfig> config_;
};

// The server settings' errors unchanged; the site is dialled through the tunnel with Proxy.
Result<std::shared_ptr<Builder>> New(api::TunnelPtr tunnel, const Settings& settings);

}  // namespace zelk::listener::restls
