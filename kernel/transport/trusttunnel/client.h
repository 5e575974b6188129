// The TrustTunnel client side: a pool of clients, each one HTTP/2 connection over TLS (spoken
// with prior knowledge) or one HTTP/3 connection over QUIC towards the server, that opens one
// CONNECT request per TCP connection, UDP association or ICMP session. A flow is handed back
// as soon as its request is under way: its first read waits for the answer, and a refusal
// fails that read with "unexpected status code: %d".
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/api/adapters.h"
#include "kernel/common/context/context.h"
#include "kernel/component/dialer/options.h"
#include "kernel/transport/quic/http3/shared_client.h"
#include "kernel/transport/trusttunnel/flow.h"
#include "kernel/transport/trusttunnel/idle.h"
#include "kernel/transport/vmess/tls.h"

namespace zelk::trusttunnel {

struct ClientOptions {
  std::shared_ptr<api::Dialer> Dialer;
  std::function<std::vector<dialer::Option>()> DialOptions;
  std::string Server;  // "host:port"
  std::string Username;
  std::string Password;
  std::shared_ptr<vmess::TLSConfig> TLSConfig;  // shared: a client fills its empty ALPN list
  bool QUIC = false;
  quic::http3::DialConnFunc DialQUIC;  // HTTP/3 only
  std::string QUICCongestionControl;
  int64_t QUICCwnd = 0;
  std::string QUICBBRProfile;
  bool HealthCheck = false;
  int64_t MaxConnections = 0;
  int64_t MinStreams = 0;
  int64_t MaxStreams = 0;
  // HTTP/2: a connection without requests for this long is closed.
  std::chrono::milliseconds IdleTimeout = kHTTPIdleTimeout;
};

// One HTTP connection's requests; dials on the first and again once the connection is over.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends the CONNECT head; the stream's writes are the request body, its reads the response
  // body. `status` waits for the response's status.
  struct Opened {
    netio::ConnPtr stream;
    StatusFn status;
  };
  virtual netio::Task<Result<Opened>> Open(Context ctx, std::string authority, std::string user_agent,
                                           std::string auth) = 0;
  virtual void CloseConnections() = 0;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // "require alpn h2" / "require alpn h3" when the ALPN list lacks the protocol. Opens nothing.
  static Result<std::shared_ptr<Client>> New(ClientOptions options);
  Client(ClientOptions options, std::unique_ptr<RoundTripper> rt);
  ~Client();

  netio::Task<Result<netio::ConnPtr>> Dial(Context ctx, std::string target);
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context ctx);
  // An "_icmp" flow for echo requests; the kernel has no caller of it (its inbound serves no
  // ICMP, and the outbound carries none).
  netio::Task<Result<std::shared_ptr<ICMPConn>>> ListenICMP(Context ctx);
  // A "_check" request: none for 200, "unexpected status code: %d" otherwise.
  netio::Task<Result<void>> HealthCheck(Context ctx);
  Result<void> Close();

  int64_t Count() const { return count_.load(); }

 private:
  netio::Task<Result<std::shared_ptr<ClientFlow>>> Open(Context ctx, std::string authority, std::string user_agent);
  void StartHealthChecks();
  void Rearm();

  const ClientOptions options_;
  const std::string auth_;
  std::unique_ptr<RoundTripper> rt_;
  std::atomic<int64_t> count_{0};
  std::once_flag started_;
  struct Checker;
  std::shared_ptr<Checker> checker_;
};

class PoolClient {
 public:
  // All three limits 0: 8 connections, 5 streams before another client, no stream bound.
  static Result<std::shared_ptr<PoolClient>> New(ClientOptions options);
  explicit PoolClient(ClientOptions options);

  netio::Task<Result<netio::ConnPtr>> Dial(Context ctx, std::string target);
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context ctx);
  netio::Task<Result<std::shared_ptr<ICMPConn>>> ListenICMP(Context ctx);
  // Closes every client; the pool makes new ones on demand afterwards.
  Result<void> Close();

  int64_t MaxConnections() const { return max_connections_; }
  int64_t MinStreams() const { return min_streams_; }
  int64_t MaxStreams() const { return max_streams_; }
  size_t Clients();

 private:
  Result<std::shared_ptr<Client>> GetClient();

  const ClientOptions options_;
  int64_t max_connections_ = 0, min_streams_ = 0, max_streams_ = 0;
  std::mutex mu_;
  std::vector<std::shared_ptr<Client>> clients_;  // under mu_, oldest first
};

// Which client takes the next flow, given the live flows of each (oldest first): an index, or
// nullopt for a new client.
std::optional<size_t> PickClient(const std::vector<int64_t>& counts, int64_t max_connections, int64_t min_streams,
                                 int64_t max_streams);

}  // namespace zelk::trusttunnel
