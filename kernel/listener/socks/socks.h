// The local SOCKS proxy: SOCKS4, SOCKS4a and SOCKS5 (with username/password) on a TCP port,
// and a separate UDP socket that relays SOCKS5 UDP datagrams from any sender.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "kernel/api/listener.h"
#include "kernel/api/tunnel.h"
#include "kernel/listener/config/auth_server.h"
#include "kernel/listener/inbound/addition.h"
#include "kernel/listener/socks/local_listener.h"

namespace zelk::listener::socks {

using Listener = LocalListener;
using ListenerPtr = std::shared_ptr<Listener>;

// The legacy form: the process-wide default user store and a default listen configuration
// (sockets on `ex`).
Result<ListenerPtr> New(const boost::asio::any_io_executor& ex, const std::string& addr, api::TunnelPtr tunnel,
                        inbound::Additions additions);
// The accept task runs on a strand of `ex`.
Result<ListenerPtr> NewWithConfig(const boost::asio::any_io_executor& ex, api::InboundListenConfig& lc,
                                  api::TunnelPtr tunnel, inbound::Additions additions,
                                  const config::AuthServer& config);

class UDPListener {
 public:
  // Closes the socket.
  ~UDPListener();
  std::string RawAddress() const { return addr_; }
  std::string Address() const;
  Result<void> Close();

  struct State;
  UDPListener(std::shared_ptr<State> state, std::string addr) : state_(std::move(state)), addr_(std::move(addr)) {}

 private:
  std::shared_ptr<State> state_;
  std::string addr_;
};
using UDPListenerPtr = std::shared_ptr<UDPListener>;

Result<UDPListenerPtr> NewUDP(const boost::asio::any_io_executor& ex, const std::string& addr, api::TunnelPtr tunnel,
                              inbound::Additions additions);
// Only the record's Listen is used: no TLS, no authentication and no access check on UDP. The
// read task and the replies run on one strand of `ex`, the executor of lc's sockets.
Result<UDPListenerPtr> NewUDPWithConfig(const boost::asio::any_io_executor& ex, api::InboundListenConfig& lc,
                                        api::TunnelPtr tunnel, inbound::Additions additions,
                                        const config::AuthServer& config);

}  // namespace zelk::listener::socks
