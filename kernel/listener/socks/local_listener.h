// The construction the local proxy listeners (HTTP, SOCKS, mixed) share: a TCP socket opened
// through the inbound listen configuration and an accept task that applies the LAN access
// and skip-auth rules before it starts one task per connection. They differ only in the
// default inbound name and the per-connection handler.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/api/listener.h"
#include "kernel/api/tunnel.h"
#include "kernel/listener/auth/auth.h"
#include "kernel/listener/config/auth_server.h"
#include "kernel/listener/inbound/addition.h"

namespace zelk::listener::socks {

using ConnHandler = std::function<netio::Task<void>(netio::ConnPtr conn, api::TunnelPtr tunnel,
                                                    auth::AuthStorePtr store, inbound::Additions additions)>;

class LocalListener {
 public:
  // Opens the socket and starts accepting on a strand of `ex`. Without additions the
  // connections are named "DEFAULT-" + `kind` with an empty rule set, and the listener applies
  // the access rules.
  static Result<std::shared_ptr<LocalListener>> Listen(const boost::asio::any_io_executor& ex,
                                                       api::InboundListenConfig& lc, api::TunnelPtr tunnel,
                                                       inbound::Additions additions, const config::AuthServer& config,
                                                       std::string_view kind, ConnHandler handler);
  // Closes the listener.
  ~LocalListener();
  // The legacy form: the process-wide default user store and a listen configuration without
  // routing mark on `ex`.
  static Result<std::shared_ptr<LocalListener>> ListenLegacy(const boost::asio::any_io_executor& ex,
                                                             const std::string& addr, api::TunnelPtr tunnel,
                                                             inbound::Additions additions, std::string_view kind,
                                                             ConnHandler handler);

  // The address text it was asked for.
  std::string RawAddress() const { return addr_; }
  // The bound address.
  std::string Address() const;
  // Marks the listener closed, then closes the socket; open connections are not touched.
  Result<void> Close();

  struct State;

 private:
  explicit LocalListener(std::shared_ptr<State> state, std::string addr);
  std::shared_ptr<State> state_;
  std::string addr_;
};

// The record of a legacy listener: enabled, the address, the process-wide default store.
config::AuthServer LegacyConfig(const std::string& addr);

}  // namespace zelk::listener::socks
