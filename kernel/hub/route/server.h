// The HTTP control interface: up to three servers (plain TCP, TLS, Unix socket) serving one
// route tree each, re-created whole from a Config on every apply.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kernel/common/errors/error.h"

#include "kernel/hub/web/http.h"
#include "kernel/hub/web/middleware.h"

namespace zelk::route {

struct Config {
  std::string Addr;
  std::string TLSAddr;
  std::string UnixAddr;
  std::string PipeAddr;  // carried, not served on Linux
  int32_t RoutingMark = 0;
  std::string Secret;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string DohServer;
  bool IsDebug = false;
  web::Cors Cors;
};

// What the servers of one re-creation made of their addresses.
class ServersBound {
 public:
  struct State;
  explicit ServersBound(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // Completes once each of the three servers listens, has no address to listen on, or has
  // failed to start; gives the first failure, in the words of its log line.
  boost::asio::awaitable<std::optional<Error>> Wait() const;

 private:
  std::shared_ptr<State> s_;
};

// Closes the three servers and starts new ones from cfg on ex, one task per kind; returns at
// once, and the result tells when they have bound. Re-creations take effect in call order.
ServersBound ReCreateServer(Config cfg, boost::asio::any_io_executor ex);

// A client has this long (30 s unless changed) from accept, and again after each reply, to
// complete its TLS handshake and send a whole request; a connection that has not is closed.
// Changes apply to deadlines armed afterwards (tests use short values).
void SetRequestTimeout(std::chrono::nanoseconds d);

// The directory of the web UI routes of route trees built afterwards, resolved against the
// home directory; empty: no UI routes.
void SetUIPath(std::string path);
std::string UIPath();

// The route tree one server serves. Without a secret the tree answers only loopback Hosts and
// listed origins over TCP (overTcp), and gives CORS grants to listed origins only.
web::Router router(bool isDebug, std::string secret, std::string dohServer, web::Cors cors, bool overTcp);

enum class ServerKind { kPlain, kTLS, kUnix };
// The address the server of that kind listens on ("host:port" or the socket path); "" while
// it does not run.
std::string ListenAddr(ServerKind kind);

// Closes all three servers (process exit), on the runtime they run on, which must still run
// until ListenAddr reports them gone.
void CloseServers();

}  // namespace zelk::route
