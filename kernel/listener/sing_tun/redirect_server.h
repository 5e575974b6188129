// Where the auto-redirect's firewall sends this machine's TCP: listeners on 127.0.0.1 and ::1
// (ports chosen by the system) that hand each connection, with its destination before the
// redirect, to the flow handler. Only the firewall's redirect reaches these addresses.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/errors/error.h"
#include "kernel/listener/common/listener.h"

namespace zelk::listener::sing_tun {

class ListenerHandler;

class RedirectServer {
 public:
  static Result<std::unique_ptr<RedirectServer>> Listen(const boost::asio::any_io_executor& ex, bool v4, bool v6,
                                                        std::shared_ptr<ListenerHandler> handler);
  ~RedirectServer() { Close(); }
  RedirectServer(const RedirectServer&) = delete;
  RedirectServer& operator=(const RedirectServer&) = delete;

  uint16_t Port4() const { return port4_; }  // 0 without IPv4
  uint16_t Port6() const { return port6_; }
  void Close();

 private:
  RedirectServer() = default;
  std::vector<std::unique_ptr<listener::common::StreamListener>> listeners_;
  uint16_t port4_ = 0;
  uint16_t port6_ = 0;
};

}  // namespace zelk::listener::sing_tun
