// The Hysteria 2 client: one QUIC connection per client, shared by every TCP stream and UDP
// session, made on the first dial and made again once it ended. A new connection is
// authenticated by an HTTP/3 request (status 233 or failure), then its congestion control is
// set from the rates: Brutal at the smaller of our send rate and the server's receive rate (a
// server rate of 0 is no limit), the BBR hook when that rate is 0 or the server says "auto".
// TCP streams are QUIC bidirectional streams with a request head; UDP sessions are QUIC
// datagrams, fragmented to the UDP MTU. The connection and its streams live on a strand of
// the client's; dials come from tasks on any strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/api/adapters.h"
#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"
#include "kernel/transport/hysteria2/hop_conn.h"
#include "kernel/transport/hysteria2/obfs_conn.h"
#include "kernel/transport/hysteria2/realm_api.h"
#include "kernel/transport/tuic/common/dial_quic.h"

namespace zelk::hysteria2 {

inline constexpr size_t kDefaultUDPMTU = 1197;
// A failed connection attempt answers the dials of the next second too: against a dead
// server every dial (and the tunnel's retries of it) would otherwise wait out a handshake.
inline constexpr auto kFailureHold = std::chrono::seconds(1);

struct ClientConfig {
  std::string server;  // "host:port"
  std::string auth;
  uint64_t up_bps = 0;    // our send rate, bytes per second; 0: none given
  uint64_t down_bps = 0;  // our receive rate, announced to the server
  std::optional<ObfsOptions> obfs;
  std::optional<HopOptions> hop;  // the server's ports; `server`'s port is then only a placeholder
  size_t udp_mtu = kDefaultUDPMTU;
  // Opens each attempt's UDP socket (obfuscation and hopping are put over it here).
  std::shared_ptr<api::Dialer> packet_dialer;
  // The QUIC dial of a new connection over the given packet dialer.
  std::function<netio::Task<Result<tuic::common::DialedQuic>>(Context, std::string address,
                                                              std::shared_ptr<api::Dialer> packet_dialer)>
      dial_quic;
  // Installs BBR on a connection whose rates left it to congestion control.
  std::function<void(quic::Connection&)> use_bbr;
  // The server is behind NAT: each connection first reaches it through this rendezvous
  // (realm_client.h), and `server` gives only the TLS name's fallback.
  std::optional<RealmOptions> realm;
};

class ClientState;

class Client {
 public:
  // Fails only for a configuration that cannot work (no dial function, a gecko size range,
  // "realm and port hopping are mutually exclusive").
  static Result<std::shared_ptr<Client>> New(ClientConfig config);
  ~Client();

  // A stream to `address` ("host:port") once the server accepted it. Refusals read
  // "hysteria2: the server refused the connection: " and the server's message.
  netio::Task<Result<netio::ConnPtr>> DialTCP(Context ctx, std::string address);
  // A UDP session: WriteTo sends to any address, ReadFrom yields replies with their source.
  netio::Task<Result<netio::PacketConnPtr>> ListenUDP(Context ctx);
  // Ends the connection with the reason; later dials fail.
  Result<void> Close(std::string reason);

  explicit Client(std::shared_ptr<ClientState> state);

 private:
  std::shared_ptr<ClientState> state_;
};

// "hysteria2: authentication failed, status code: %d": the server answered the
// authentication request with another status than 233 (a wrong password, or no Hysteria 2
// server at all: the answer of a plain web server).
Error ErrAuthFailed(int status);

}  // namespace zelk::hysteria2
