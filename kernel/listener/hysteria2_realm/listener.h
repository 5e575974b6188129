// The realm service on its TCP listeners: one connection task per client, and the sweep that
// ends expired sessions every second.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/netio/tcp.h"
#include "kernel/listener/hysteria2_realm/server.h"

namespace zelk::hysteria2_realm {

class Listener {
 public:
  // Serves srv on every listener, on strands of ex.
  static std::shared_ptr<Listener> Serve(const boost::asio::any_io_executor& ex,
                                         std::vector<std::shared_ptr<netio::TcpListener>> listeners,
                                         std::shared_ptr<server> srv);
  ~Listener();
  // Closes every listener in order; the last error met. Stops the sweep.
  Result<void> Close();
  std::vector<netio::Addr> AddrList() const;

  struct State;

 private:
  explicit Listener(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace zelk::hysteria2_realm
