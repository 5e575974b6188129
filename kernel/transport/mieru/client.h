// The mieru client: a stored profile, started once and then dialling one session per request
// (a port of the server's range drawn at random for each connection). Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/common/context/context.h"
#include "kernel/transport/mieru/handshake_conn.h"
#include "kernel/transport/mieru/server.h"

namespace zelk::mieru {

// The server as the profile names it: its host (IP literal or name) and one port binding.
struct ClientConfig {
  std::string name;
  ClientProfile profile;
  std::string host;
  PortBinding binding;
  std::string multiplexing;   // accepted; sessions are never multiplexed
  std::string handshakeMode;  // accepted; every session waits for the server's answer
};

using StreamDialFunc = std::function<netio::Task<Result<netio::ConnPtr>>(Context ctx, std::string address)>;

class Client {
 public:
  // "mieru: the UDP transport is not available in this kernel" for a UDP binding; a port
  // binding's error.
  Result<void> Store(ClientConfig config);
  std::optional<ClientConfig> Load() const;
  // Takes the dialer through which sessions reach the server.
  Result<void> Start(StreamDialFunc dial);
  Result<void> Stop();
  bool IsRunning() const;
  // A session for the command and SOCKS-form destination; "mieru client is not running" before
  // Start.
  netio::Task<Result<SessionPtr>> Dial(Context ctx, uint8_t command, socks5::Addr target);

 private:
  mutable std::mutex mu_;
  std::optional<ClientConfig> config_;
  std::vector<uint16_t> ports_;
  StreamDialFunc dial_;
  bool running_ = false;
};

}  // namespace zelk::mieru
