// The ShadowQUIC server on one UDP socket: QUIC connections whose handshake proved a JLS user,
// a request at the head of every bidirectional stream (proxied TCP, a UDP association, an
// extension), answers to the statistics and Brutal extensions, and the hand-off of streams and
// packets to the inbound with the proven user as the inbound user.
//
// The server and its connections run on the strand of the task that made it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/api/tunnel.h"
#include "kernel/component/tls/engine/server.h"
#include "kernel/transport/jls/proof.h"
#include "kernel/transport/quic/connection.h"
#include "kernel/transport/shadowquic/conn_state.h"
#include "kernel/transport/shadowquic/jls_gate.h"

namespace zelk::quic {
class Listener;
}

namespace zelk::shadowquic {

using Additions = tuic::types::Additions;

struct ServerOption {
  // Owns the stream when it returns no error.
  std::function<Result<void>(netio::ConnPtr conn, socks5::Addr target, Additions additions)> HandleTcpFn;
  std::function<Result<void>(socks5::Addr target, api::UDPPacketPtr packet, Additions additions)> HandleUdpFn;
  // The users whose proof a client's hello must carry; ServeJLS is applied to TLSConfig.
  std::vector<jls::User> Users;
  std::shared_ptr<const tls::ServerConfig> TLSConfig;
  // Where clients whose hello proves no user are relayed (JLSGate); without it they are
  // refused in the handshake.
  OpenUpstream Upstream;
  uint64_t UpstreamRateLimit = 0;  // bits per second each way of a relay; 0: none
  quic::Config QUICConfig;
  std::string CongestionController;
  uint64_t SendBPS = 0;     // our upload rate, bytes per second
  uint64_t ReceiveBPS = 0;  // our download rate
  bool IgnoreClientBandwidth = false;
  int64_t CWND = 32;
  std::string BBRProfile;
};

// "shadowquic: brutal negotiation failed".
Error ErrBrutalNegotiationFailed();

// The server's choice for a client that asks to receive at `client_rate`: the Brutal rate to
// send at, or nullopt for BBR; an error when the server insists on a rate the client did not give.
Result<std::optional<uint64_t>> BrutalChoice(const ServerOption& option, uint64_t client_rate);

class Server {
 public:
  static netio::Task<Result<std::shared_ptr<Server>>> New(ServerOption option, netio::PacketConnPtr pc);
  explicit Server(std::shared_ptr<const ServerOption> option, std::shared_ptr<quic::Listener> listener);
  ~Server();

  // Accepts until the listener fails or closes; that error.
  netio::Task<Result<void>> Serve();
  Result<void> Close();
  netio::Addr Addr() const;

 private:
  std::shared_ptr<const ServerOption> option_;
  std::shared_ptr<quic::Listener> listener_;
};

}  // namespace zelk::shadowquic
