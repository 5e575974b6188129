// The ShadowTLS camouflage of a server inbound: the inbound's listener hands out only the
// inner streams of clients that passed the ShadowTLS handshake; the handshake servers (and,
// for clients that cannot prove themselves, the whole connection) are reached through the
// kernel's tunnel.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/api/tunnel.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/transport/shadowtls/server.h"

namespace zelk::listener::shadowtls {

struct Handshake {
  std::string Dest;   // host:port of the real TLS server
  std::string Proxy;  // special proxy of the connection to it
};

struct Settings {
  bool Enable = false;
  int Version = 0;
  std::string Password;
  std::vector<zelk::shadowtls::User> Users;
  Handshake Default;
  std::map<std::string, Handshake> ForServerName;  // versions above 1
  bool StrictMode = false;
  std::string WildcardSNI;  // "all", "authed", else off
};

class Builder {
 public:
  explicit Builder(std::shared_ptr<const zelk::shadowtls::ServerConfig> config) : config_(std::move(config)) {}
  // Each accepted connection runs the ShadowTLS server in a task of its own; failures are closed.
  std::shared_ptr<netio::TcpListener> NewListener(std::shared_ptr<netio::TcpListener> listener) const;

 private:
  std::shared_ptr<const zelk::shadowtls::ServerConfig> config_;
};

// The server settings' errors unchanged.
Result<std::shared_ptr<Builder>> New(api::TunnelPtr tunnel, const Settings& settings);

}  // namespace zelk::listener::shadowtls
