// The server side of the QUIC stack: one packet connection (a UDP socket, or anything that
// carries datagrams) shared by every connection it accepts, datagrams routed to their
// connection by destination connection ID, new connections made for Initial packets in
// datagrams of at least 1200 bytes (RFC 9000 section 14.1), Version Negotiation for versions
// it does not speak (section 6).
//
// The listener and its connections run on the strand of the task that made it.
#pragma once

#include <memory>

#include "kernel/component/tls/engine/server.h"
#include "kernel/transport/quic/connection.h"

namespace zelk::quic {

class Listener {
 public:
  // Serves on pc, which the listener owns from now on.
  static netio::Task<Result<std::shared_ptr<Listener>>> Listen(netio::PacketConnPtr pc,
                                                               std::shared_ptr<const tls::ServerConfig> tls,
                                                               Config config = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection whose handshake completed.
  netio::Task<Result<std::shared_ptr<Connection>>> Accept();
  // Stops listening and closes every connection it made: each sends its CONNECTION_CLOSE, and
  // the packet connection is closed once they left (within a second). Returns at once; may
  // be called from any thread.
  Result<void> Close();
  netio::Addr Addr() const;

  struct State;
  explicit Listener(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelk::quic
