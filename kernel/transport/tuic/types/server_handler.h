// The server's side of one version on one QUIC connection: it judges the connection's
// authentication and serves the commands that the server routes to it by their first byte.
// Every operation runs on the connection's strand; the errors they return are dropped by the
// server (a malformed command ends the handling of its stream or datagram only).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "kernel/api/tunnel.h"
#include "kernel/common/net/buffered.h"
#include "kernel/transport/socks5/addr.h"
#include "kernel/transport/tuic/types/types.h"

namespace zelk::tuic::types {

// Takes over an accepted TCP relay: must return at once (the inbound starts a task of its
// own); an error closes the relay's stream.
using HandleTcpFunc = std::function<Result<void>(netio::ConnPtr conn, socks5::Addr target, Additions additions)>;
// Takes one received UDP packet; its replies go through the packet's WriteBack.
using HandleUdpFunc = std::function<Result<void>(socks5::Addr target, api::UDPPacketPtr packet, Additions additions)>;

class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  virtual bool AuthOk() const = 0;
  // The authentication time passed: the connection is refused unless it was decided already.
  virtual void HandleTimeout() = 0;
  virtual netio::Task<Result<void>> HandleMessage(std::vector<uint8_t> datagram) = 0;
  virtual netio::Task<Result<void>> HandleStream(net::BufferedConnPtr conn) = 0;
  virtual netio::Task<Result<void>> HandleUniStream(std::shared_ptr<net::BufferedReader> reader) = 0;
};

}  // namespace zelk::tuic::types
