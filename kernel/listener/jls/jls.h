// The JLS camouflage of a server inbound: the inbound's listener hands out only connections
// that proved a JLS user; the rest are relayed through the kernel's tunnel to the real site.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/api/tunnel.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/transport/jls/server.h"

namespace zelk::listener::jls {

struct User {
  std::string Username;
  std::string Password;
};

// The inbound's "jls" settings.
struct Settings {
  bool Enable = false;
  std::vector<User> Users;
  std::string SNI;
  std::string Dest;
  std::vector<std::string> ALPN;  // empty: "h2", "http/1.1"
  std::string Proxy;              // special proxy of the fallback connection
  uint64_t RateLimit = 0;         // bits per second of the fallback relay, 0 = unlimited
};

class Builder {
 public:
  explicit Builder(std::shared_ptr<const zelk::jls::ServerConfig> config) : config_(std::move(config)) {}
  // Each accepted connection runs the JLS server in a task of its own; failures are closed.
  std::shared_ptr<netio::TcpListener> NewListener(std::shared_ptr<netio::TcpListener> listener) const;
  const std::shared_ptr<const zelk::jls::ServerConfig>& Config() const { return config_; }

 private:
  std::shared_ptr<const zelk::jls::ServerConfig> config_;
};

// The server settings' errors unchanged.
Result<std::shared_ptr<Builder>> New(api::TunnelPtr tunnel, const Settings& settings);

}  // namespace zelk::listener::jls
