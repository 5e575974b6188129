// The TUIC server: QUIC connections accepted on one UDP socket, each served by the handler of
// every version that has credentials configured, a command going to the handler of the version
// its first byte names. A connection that does not authenticate within the authentication
// time after its handshake is closed. The listener and its connections live on the strand of
// the task that made the server.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/component/tls/engine/server.h"
#include "kernel/transport/quic/listener.h"
#include "kernel/transport/tuic/types/server_handler.h"

namespace zelk::tuic {

struct ServerOption {
  types::HandleTcpFunc HandleTcpFn;
  types::HandleUdpFunc HandleUdpFn;
  std::shared_ptr<const tls::ServerConfig> TlsConfig;
  quic::Config QuicConfig;
  // Version 4 tokens (GenTKN of each text); version 4 is served when there is one.
  std::vector<std::array<std::byte, 32>> Tokens;
  // Version 5 users, UUID to password; version 5 is served when there is one.
  std::map<std::array<std::byte, 16>, std::string> Users;
  std::string CongestionController;
  std::chrono::milliseconds AuthenticationTimeout{3000};
  size_t MaxUdpRelayPacketSize = 1500;
  int64_t CWND = 0;
  std::string BBRProfile;
};

class Server {
 public:
  // Listens on pc (owned from now on).
  static netio::Task<Result<std::shared_ptr<Server>>> New(ServerOption option, netio::PacketConnPtr pc);
  ~Server();

  // Accepts until the listener fails (or is closed); that error.
  netio::Task<Result<void>> Serve();
  // Closes the listener and its connections. Always succeeds.
  Result<void> Close();
  netio::Addr Addr() const;

  struct State;
  explicit Server(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelk::tuic
