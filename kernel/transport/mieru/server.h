// The mieru server: a TCP listener on every port of its port bindings, a session opened on
// every connection (the handshake bounded by a time-out), and each authenticated request handed
// to the caller's handler in a task of its own. Connections that fail before authentication
// are closed without a byte written back. The UDP transport is not served here.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/netio/tcp.h"
#include "kernel/transport/mieru/handshake_conn.h"

namespace zelk::mieru {

struct PortBinding {
  std::string port;      // "7000", or a range "7000-7002"
  std::string protocol;  // "TCP" or "UDP"
};

// The ports of a binding, in order; "invalid port binding %q" for anything else than a port or
// a range of ports 1 to 65535 whose start is not above its end.
Result<std::vector<uint16_t>> PortsOf(const PortBinding& b);

using ListenFunc = std::function<Result<std::shared_ptr<netio::TcpListener>>(const std::string& address)>;

struct ServerConfig {
  std::vector<PortBinding> bindings;
  std::string host;  // the address bound on each port
  ServerProfile profile;
  ListenFunc listen;
  std::chrono::seconds handshakeTimeout{10};
};

class Server {
 public:
  using Handler = std::function<netio::Task<void>(Accepted)>;
  explicit Server(ServerConfig config) : config_(std::move(config)) {}
  ~Server() { (void)Stop(); }

  // Listens on every port; the first failure closes what was opened. "mieru: the UDP transport
  // is not available in this kernel" for a UDP binding.
  Result<void> Start(const boost::asio::any_io_executor& ex, Handler handler);
  Result<void> Stop();
  bool IsRunning() const { return running_->load(); }
  std::vector<std::string> Addresses() const;

 private:
  ServerConfig config_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<netio::TcpListener>> listeners_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace zelk::mieru
