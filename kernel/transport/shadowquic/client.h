// The ShadowQUIC client of one proxy: one QUIC connection at a time, shared by every proxied
// stream and UDP association and dialled again once it is over. Concurrent first uses wait for
// one dial. With a rate set it negotiates Brutal with the server beside the traffic; until the
// answer comes, and whenever it does not, the configured controller carries the traffic.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/api/metadata.h"
#include "kernel/common/context/context.h"
#include "kernel/common/runtime/semaphore.h"
#include "kernel/transport/quic/connection.h"
#include "kernel/transport/shadowquic/conn_state.h"

namespace zelk::shadowquic {

struct ClientOption {
  // Dials the server; called on the strand the connection then belongs to.
  tuic::types::DialFunc Dial;
  bool UDPOverStream = false;
  std::string CongestionController;
  uint64_t SendBPS = 0;     // our upload rate, bytes per second; 0: none given
  uint64_t ReceiveBPS = 0;  // our download rate
  int64_t CWND = 32;
  std::string BBRProfile;
};

// "shadowquic: dial function is nil".
Error ErrNoDial();

// How the client sends once the server answered its negotiation: the smaller of our upload
// rate and the server's receiving rate (0 from the server sets no bound); 0 means BBR.
uint64_t NegotiatedSendRate(uint64_t send_bps, const BrutalFrame& answer);

// Dials with each version in turn, the next only when the server's Version Negotiation
// refused the last; the last error otherwise. `versions` must not be empty.
using DialVersionFunc = std::function<netio::Task<Result<std::shared_ptr<quic::Connection>>>(uint32_t version)>;
netio::Task<Result<std::shared_ptr<quic::Connection>>> DialEachVersion(std::vector<uint32_t> versions,
                                                                       DialVersionFunc dial);

class Client {
 public:
  explicit Client(ClientOption option) : option_(std::move(option)) {}
  ~Client();

  // A stream whose connect request is written; no reply is awaited.
  netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata);
  // A UDP association; it is not bound to one destination.
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context ctx, api::MetadataPtr metadata);
  // Ends the connection with application error 0 "client closed"; later dials fail.
  Result<void> Close();

  // The connection in use now (null before the first dial), for tests.
  std::shared_ptr<ConnState> Current();

 private:
  netio::Task<Result<std::shared_ptr<ConnState>>> GetConn(Context ctx);

  const ClientOption option_;
  AsyncMutex dialing_;
  std::mutex mu_;
  std::shared_ptr<ConnState> conn_;  // under mu_
  bool closed_ = false;              // under mu_
};

}  // namespace zelk::shadowquic
