// The TrustTunnel server: TLS on a TCP listener with HTTP/2 spoken with prior knowledge or
// HTTP/1.1, and HTTP/3 on a UDP socket (an HTTP connection without a flow for IdleTimeout is
// closed); every request checked for Basic credentials of a configured user (407 otherwise) and for the
// CONNECT method (405 otherwise), then served by its authority: a TCP flow to the target,
// "_udp2" datagrams, "_check" answered at once, "_icmp" refused with 501 when no ICMP handler
// serves it. The status goes out before the handler reaches the destination.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "kernel/common/netio/tcp.h"
#include "kernel/component/tls/engine/server.h"
#include "kernel/transport/trusttunnel/flow.h"
#include "kernel/transport/trusttunnel/idle.h"
#include "kernel/transport/trusttunnel/protocol.h"

namespace zelk::trusttunnel {

// What the server hands its flows to; each call serves its flow to the end.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual netio::Task<void> NewConnection(netio::ConnPtr conn, netio::Addr source, netio::Addr destination,
                                          std::string user) = 0;
  virtual netio::Task<void> NewPacketConnection(netio::PacketConnPtr conn, netio::Addr source, netio::Addr destination,
                                                std::string user) = 0;
  // ICMP echo; none by default, and "_icmp" is refused with 501.
  virtual bool ServesICMP() const { return false; }
  virtual netio::Task<void> NewICMPConnection(std::shared_ptr<ICMPConn>, netio::Addr, std::string) { co_return; }
};

struct ServiceOptions {
  std::map<std::string, std::string> Users;
  std::shared_ptr<Handler> Handler;
  // The congestion controller of every HTTP/3 connection (quic/congestion/selection.h).
  std::string QUICCongestionControl;
  int64_t QUICCwnd = 0;
  std::string QUICBBRProfile;
  std::chrono::milliseconds IdleTimeout = kHTTPIdleTimeout;
};

// The user whose password the header proves, compared in constant time; nullopt otherwise.
std::optional<std::string> Verify(const std::map<std::string, std::string>& users, std::string_view header);
// A request's authority as an address: host and port, or the whole text with port 0; an
// IPv4-mapped address as IPv4.
netio::Addr AuthorityAddr(std::string_view authority, std::string network);

class Service {
 public:
  explicit Service(ServiceOptions options);
  ~Service();
  // Serves TLS with `tls` on the listener until Close.
  Result<void> Start(const boost::asio::any_io_executor& ex, std::shared_ptr<netio::TcpListener> listener,
                     std::shared_ptr<const tls::ServerConfig> tls);
  // Serves HTTP/3 on pc (owned from now on) with `tls` offering "h3", until Close. Runs on the
  // strand the QUIC listener is to belong to.
  netio::Task<Result<void>> StartHTTP3(netio::PacketConnPtr pc, std::shared_ptr<const tls::ServerConfig> tls);
  // The HTTP/3 socket's address, once StartHTTP3 succeeded.
  netio::Addr HTTP3Addr() const;
  // Closes the listeners and every connection being served.
  Result<void> Close();
  // The connections being served, TCP and HTTP/3.
  size_t Connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelk::trusttunnel
