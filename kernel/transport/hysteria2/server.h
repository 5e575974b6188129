// The Hysteria 2 server: a QUIC listener that is an HTTP/3 server to everyone and a proxy to
// clients that authenticated. On each connection the first request with POST
// https://hysteria/auth whose credentials pass is answered 233 with our rates; every other
// request, and every request before that, gets the masquerade's answer (by default a plain
// 404, as an ordinary web site that does not know the page). After authentication,
// bidirectional streams that start with the TCP request type are relayed to their target and
// datagrams to UDP targets, one UDP socket per session ID, released after an idle time.
// Before it, such streams are reset and datagrams dropped.
//
// The server and its connections run on the strand of the task that started it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/api/tunnel.h"
#include "kernel/component/tls/engine/server.h"
#include "kernel/transport/hysteria2/obfs_conn.h"
#include "kernel/transport/hysteria2/quic_server.h"
#include "kernel/transport/quic/connection.h"
#include "kernel/transport/quic/http3/server.h"

namespace zelk::hysteria2 {

struct MasqueradeResponse {
  int status = 404;
  std::vector<quic::qpack::Field> headers = {{"content-type", "text/plain; charset=utf-8"}};
  std::string body = "404 page not found\n";
};

struct ServerConfig {
  std::shared_ptr<const tls::ServerConfig> tls;
  quic::Config quic;  // datagrams are turned on when UDP is relayed
  // The user a client's Hysteria-Auth text belongs to; nothing refuses the client.
  std::function<std::optional<std::string>(const std::string& auth)> authenticate;
  // Our receive rate announced to clients (bytes per second; 0: unlimited), or "auto":
  // clients then use their own congestion control, and we ignore their rates.
  uint64_t rx_bps = 0;
  bool rx_auto = false;
  // Our send limit towards a client that announced its receive rate; 0: the client's rate.
  uint64_t tx_bps = 0;
  bool udp = true;
  std::optional<ObfsOptions> obfs;
  size_t udp_mtu = 1197;
  std::chrono::seconds udp_idle_timeout{60};
  // Where TCP streams and UDP sessions go; by default straight out (names resolved).
  std::function<netio::Task<Result<netio::ConnPtr>>(std::string address)> dial_tcp;
  std::function<netio::Task<Result<netio::PacketConnPtr>>()> listen_udp;
  // An inbound takes the traffic over instead of the two above: each TCP stream once its
  // request was answered OK (target as host:port), and each whole UDP datagram of a session,
  // whose replies go back through the packet's WriteBack. Called on the server's strand; they
  // must return at once.
  std::function<void(netio::ConnPtr stream, std::string target, std::string user)> handle_tcp;
  std::function<void(std::string target, api::UDPPacketPtr packet, std::string user)> handle_udp;
  // The answer to requests that are not a passing authentication; the awaitable form wins
  // when both are set (answers that read files).
  std::function<MasqueradeResponse(const quic::http3::ServerRequest&)> masquerade;
  std::function<netio::Task<MasqueradeResponse>(quic::http3::ServerRequest)> masquerade_async;
  // The congestion controller towards clients without a rate (a name of the selection, e.g. "bbr").
  std::string congestion = "bbr";
  int64_t cwnd = 0;  // its congestion window setting, and BBR's profile name
  std::string bbr_profile;
};

struct ServerStats {
  uint64_t connections = 0, authenticated = 0, auth_refused = 0, masqueraded = 0;
  uint64_t tcp_streams = 0, tcp_refused = 0, udp_sessions = 0, udp_datagrams = 0, early_proxy_requests = 0;
};

class ServerState;

class Server final : public QuicServer {
 public:
  // Serves on every socket given (several: the ports a hopping client moves between; replies
  // leave through the socket the client's last datagram came in on).
  static netio::Task<Result<std::shared_ptr<Server>>> Listen(std::vector<netio::PacketConnPtr> sockets,
                                                             ServerConfig config);
  // On the server's strand.
  const ServerStats& Stats() const;

  explicit Server(std::shared_ptr<ServerState> state);

 private:
  std::shared_ptr<ServerState> state_;
};

}  // namespace zelk::hysteria2
