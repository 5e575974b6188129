// The Hysteria (version 1) server: a QUIC listener whose connections open with a control
// stream carrying the client hello. A hello whose authentication bytes pass is answered with
// our rates, and our sends to that client are paced by Brutal at the smaller of its receive
// rate and our send limit; any other hello is refused with a message and the connection
// closed. Every further stream opens with a request: TCP requests are relayed to their target,
// UDP requests get a session id whose datagrams go out of a UDP socket of their own, released
// when the session's stream ends or after an idle time. The server and its connections run on
// the strand of the task that started it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/component/tls/engine/server.h"
#include "kernel/transport/hysteria/core/protocol.h"
#include "kernel/transport/hysteria/obfs/xplus.h"
#include "kernel/transport/hysteria2/quic_server.h"
#include "kernel/transport/quic/connection.h"

namespace zelk::hysteria {

struct ServerConfig {
  std::shared_ptr<const tls::ServerConfig> tls;  // ALPN "hysteria" by convention
  quic::Config quic;                             // datagrams are turned on
  std::function<bool(ByteView auth)> authenticate;
  uint64_t send_bps = 0;  // our limit towards a client; 0: the client's receive rate
  uint64_t recv_bps = 0;  // what we take from a client; 0: what it announced
  std::optional<XPlus> obfs;
  bool wechat = false;  // the wechat-video disguise under QUIC
  // Fake TCP (faketcp/conn.h) on the address and port number of each socket given, which is
  // closed; the firewall rule is made in the listening thread's network namespace.
  bool faketcp = false;
  std::chrono::seconds udp_idle_timeout{60};
};

struct ServerStats {
  uint64_t connections = 0, authenticated = 0, auth_refused = 0;
  uint64_t tcp_streams = 0, tcp_refused = 0, udp_sessions = 0, udp_datagrams = 0, udp_fragments = 0;
};

class ServerState;

class Server final : public hysteria2::QuicServer {
 public:
  // Serves every socket given (the ports a hopping client moves between).
  static netio::Task<Result<std::shared_ptr<Server>>> Listen(std::vector<netio::PacketConnPtr> sockets,
                                                             ServerConfig config);
  // On the server's strand.
  const ServerStats& Stats() const;

  explicit Server(std::shared_ptr<ServerState> state);

 private:
  std::shared_ptr<ServerState> state_;
};

}  // namespace zelk::hysteria
