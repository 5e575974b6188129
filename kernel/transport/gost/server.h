// The relay server half, for tests and the test harness: reads a request, checks the
// credentials, connects to the target (an IP address; the preset target in forward mode) and
// relays the stream or the length-prefixed datagrams. TLS and smux in front are optional.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/netio/conn.h"

namespace zelk::tls {
struct ServerConfig;
}

namespace zelk::gost {

struct RelayRequest {
  uint8_t command = 0;
  bool hasAuth = false;
  std::string username;
  std::string password;
  std::string target;  // "host:port"; empty when the request named none
  std::optional<uint16_t> network;
};

// Reads one request; fails on a malformed one.
netio::Task<Result<RelayRequest>> ReadRelayRequest(netio::ConnPtr c);
netio::Task<Result<void>> WriteRelayResponse(netio::ConnPtr c, uint8_t status);

struct RelayServerOption {
  std::string Username, Password;  // both empty: no authentication asked
  std::string ForwardTarget;       // where requests without a target go
  std::shared_ptr<const tls::ServerConfig> TLS;
  bool Mux = false;
};

struct RelayServerStats {
  std::atomic<int> connections{0};
  std::atomic<int> udpAssociations{0};
  std::atomic<int> active{0};  // connections being served
  std::string lastTarget;      // written by the serving task; read after it is done
};

// Serves one accepted connection until the relay ends.
netio::Task<void> ServeRelayConn(netio::ConnPtr raw, RelayServerOption option, std::shared_ptr<RelayServerStats> stats);

// A listener on 127.0.0.1 with its own I/O thread. Destroying it waits (up to two seconds)
// for the connections being served to end.
class RelayServer {
 public:
  explicit RelayServer(RelayServerOption option);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  uint16_t Port() const;
  const RelayServerStats& Stats() const { return *stats_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<RelayServerStats> stats_;
};

}  // namespace zelk::gost
