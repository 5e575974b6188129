// Typed inbound listeners (the configuration's listeners section), their option records, the
// hook through which listeners open sockets, and listeners bound to several addresses.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/api/tunnel.h"
#include "kernel/common/context/context.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"
#include "kernel/common/netio/conn.h"

namespace zelk::netio {
class TcpListener;
}

namespace zelk::api {

// The option record of one typed inbound.
class InboundConfig {
 public:
  virtual ~InboundConfig() = default;
  // True when the other record has the same options; a reload keeps an equal listener.
  virtual bool Equal(const InboundConfig& other) const = 0;
  virtual std::string Name() const = 0;
};
using InboundConfigPtr = std::shared_ptr<InboundConfig>;

class InboundListener {
 public:
  virtual ~InboundListener() = default;
  // The listening address as opened.
  virtual std::string Address() const = 0;
  // Stops listening and closes the sockets.
  virtual Result<void> Close() = 0;
  virtual InboundConfigPtr Config() const = 0;
  // Opens the sockets and starts accepting, handing everything to the tunnel.
  virtual Result<void> Listen(TunnelPtr tunnel) = 0;
  // Unique among the inbounds.
  virtual std::string Name() const = 0;
  // The listening address as configured.
  virtual std::string RawAddress() const = 0;
};

// The hook through which listeners open sockets.
class InboundListenConfig {
 public:
  virtual ~InboundListenConfig() = default;
  virtual Result<std::shared_ptr<netio::TcpListener>> Listen(const Context& ctx, const std::string& network,
                                                             const std::string& address) = 0;
  virtual Result<netio::PacketConnPtr> ListenPacket(const Context& ctx, const std::string& network,
                                                    const std::string& address) = 0;
};

// A listener bound to several addresses.
class MultiAddrListener {
 public:
  virtual ~MultiAddrListener() = default;
  virtual std::vector<netio::Addr> AddrList() const = 0;
  virtual Result<void> Close() = 0;
  // The configuration text it was created from.
  virtual std::string Config() const = 0;
};

}  // namespace zelk::api
