// The multiplex client: streams and packet flows to destinations, carried over a few
// underlying connections that it dials to the marker destination through a given dialer and
// keeps in a pool. Shared by every task that dials through it; it does its own locking.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/api/adapters.h"
#include "kernel/common/context/context.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/transport/mux/handshake.h"
#include "kernel/transport/mux/session.h"

namespace zelk::mux {

// Where every underlying connection is dialled: the server side takes a connection to it as
// the start of multiplexed traffic. A reserved name, never resolved.
inline constexpr std::string_view kMarkerHost = "mux.zelk.arpa";
inline constexpr uint16_t kMarkerPort = 444;
inline constexpr std::string_view kMarkerDestination = "mux.zelk.arpa:444";

struct BrutalOptions {
  bool enabled = false;
  uint64_t send_bps = 0;
  uint64_t receive_bps = 0;
};

struct ClientOptions {
  std::shared_ptr<api::Dialer> dialer;
  std::string protocol;
  int max_connections = 0;
  int min_streams = 0;
  int max_streams = 0;
  bool padding = false;
  Duration tcp_timeout = std::chrono::seconds(5);
  BrutalOptions brutal;
};

class Client {
 public:
  // Applies the defaults (min_streams 8 when max_streams and max_connections are both 0; the
  // empty protocol is h2mux); fails with "unknown protocol: <name>".
  static Result<std::shared_ptr<Client>> New(ClientOptions options);
  ~Client();

  // A stream to destination.
  netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, netio::Addr destination);
  // A packet flow to destination (an IP address and port).
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context ctx, netio::Addr destination);
  // Closes every underlying connection and stream and ends the dials in progress, which fail.
  void Reset();

  const ClientOptions& options() const { return options_; }
  Protocol protocol() const { return protocol_; }
  // Underlying connections open now.
  size_t NumSessions() const;

 private:
  Client(ClientOptions options, Protocol protocol) : options_(std::move(options)), protocol_(protocol) {}
  netio::Task<Result<netio::ConnPtr>> OpenStream(Context ctx, StreamRequest request);
  netio::Task<Result<SessionPtr>> PickSession(Context ctx);
  netio::Task<Result<SessionPtr>> DialSession(Context ctx);

  const ClientOptions options_;
  const Protocol protocol_;
  notify::AsyncMutex pick_mu_;  // one pick-or-dial at a time
  mutable std::mutex mu_;
  std::vector<SessionPtr> sessions_;
  uint64_t generation_ = 0;  // raised by Reset: a dial of an older one is dropped
  uint64_t next_dial_ = 0;
  std::unordered_map<uint64_t, std::shared_ptr<CancelFunc>> dials_;
};

}  // namespace zelk::mux
