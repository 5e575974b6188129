// The client side of gun: a Transport is one outbound's pool of HTTP/2 connections to its
// server (one at a time, dialled again when it ends), each stream one POST request; a Client
// spreads streams over several transports by their number of open streams.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"
#include "kernel/component/httputils/httputils.h"
#include "kernel/transport/mux/h2_session.h"
#include "kernel/transport/vmess/tls.h"

namespace zelk::gun {

struct Config {
  std::string ServiceName;
  std::string UserAgent;  // empty: the default
  std::string Host;       // the requests' authority
  int PingInterval = 0;   // seconds; 0: no health check
};

// The User-Agent requests carry unless Config sets one.
inline constexpr std::string_view kDefaultUserAgent = "grpc-go/1.36.0";

// Dials the server's address within the context (the outbound's dial function).
using DialFn = std::function<netio::Task<Result<netio::ConnPtr>>(Context ctx)>;

class Transport final : public httputils::Http2ConnectionsCloser,
                        public httputils::TransportCloser,
                        public std::enable_shared_from_this<Transport> {
 public:
  Transport(DialFn dial, std::optional<vmess::TLSConfig> tls, Config cfg);
  ~Transport() override;

  // A new stream; its request starts at once in a task of its own and any failure shows on
  // the stream's reads and writes.
  netio::Task<Result<netio::ConnPtr>> Dial();
  // Once: ends every request and closes the connections. Never fails.
  Result<void> Close() override;
  void CloseHttp2Connections() override;
  // Streams opened and not yet closed.
  int64_t Count() const { return count_.load(); }

 private:
  struct PendingDial;
  // The current connection, dialled when there is none (one dial at a time).
  netio::Task<Result<std::shared_ptr<mux::H2Session>>> Session();
  static netio::Task<void> DialSession(std::shared_ptr<Transport> self, std::shared_ptr<PendingDial> pending);
  netio::Task<Result<netio::ConnPtr>> DialConn(Context ctx);

  const DialFn dial_;
  const std::optional<vmess::TLSConfig> tls_;
  const Config cfg_;
  const mux::Headers request_;
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<int64_t> count_{0};
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<mux::H2Session> session_;
  std::shared_ptr<PendingDial> pending_;
};

using TransportPtr = std::shared_ptr<Transport>;

TransportPtr NewTransport(DialFn dial, std::optional<vmess::TLSConfig> tls, Config cfg);

class Client {
 public:
  using Maker = std::function<TransportPtr()>;
  // All three limits 0: one connection.
  Client(int max_connections, int min_streams, int max_streams, Maker maker);

  netio::Task<Result<netio::ConnPtr>> Dial();
  // Closes every transport and forgets them.
  Result<void> Close();
  // The transports, in the order they were made.
  std::vector<TransportPtr> Transports() const;

 private:
  TransportPtr GetTransport();

  mutable std::mutex mu_;
  int max_connections_;
  const int min_streams_;
  const int max_streams_;
  std::vector<TransportPtr> transports_;
  const Maker maker_;
};

}  // namespace zelk::gun
