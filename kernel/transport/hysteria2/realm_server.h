// The server's side of a realm: from the socket it serves QUIC on, it learns its public
// addresses by STUN, registers them under the realm id at the rendezvous, keeps the session
// alive with a heartbeat every 30 s (with the addresses STUN sees then), and follows the
// session's event stream: each punch event is answered with fresh addresses and then punched
// towards the client's, so that the client's QUIC handshake comes through our NAT. When the
// session is lost it registers again; Close deregisters.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/transport/hysteria2/realm_api.h"
#include "kernel/transport/hysteria2/realm_socket.h"

namespace zelk::hysteria2 {

inline constexpr auto kHeartbeatInterval = std::chrono::seconds(30);

class RealmAgentState;

class RealmAgent {
 public:
  // Runs on `strand`, the strand of the reader of control's socket (QUIC's).
  static std::shared_ptr<RealmAgent> Start(RealmOptions options, std::shared_ptr<RealmControl> control,
                                           boost::asio::any_io_executor strand);
  // Stops, and deregisters the session in the background (5 s at most). From any thread;
  // the destructor does it too.
  void Close();
  ~RealmAgent();

  explicit RealmAgent(std::shared_ptr<RealmAgentState> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<RealmAgentState> state_;
};

// The STUN servers' addresses: names looked up through options.lookup, unresolvable ones left out.
netio::Task<std::vector<netio::Addr>> ResolveStunServers(Context ctx, const RealmOptions& options);
// "ip:port" texts, IPv6 in brackets.
std::vector<std::string> AddressTexts(const std::vector<netio::Addr>& addresses);

}  // namespace zelk::hysteria2
