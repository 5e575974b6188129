// The kcptun client: a pool of `Conn` KCP sessions to one server, each carrying an smux
// session, used in turn, one multiplexer stream per proxied connection. A slot whose session
// died (or, with AutoExpire, grew too old) gets a new session at its next turn; replaced old
// sessions keep their open streams for ScavengeTTL more seconds and are then closed by the
// scavenger task.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "kernel/common/context/context.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/transport/kcptun/config.h"

namespace zelk::kcptun {

// Opens the UDP socket to the server; returns it with the server's address.
using DialFn = std::function<netio::Task<Result<std::pair<netio::PacketConnPtr, netio::Addr>>>(Context ctx)>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(Config config);
  ~Client();

  netio::Task<Result<netio::ConnPtr>> OpenStream(Context ctx, DialFn dial);
  // Stops the scavenger and closes the sessions; streams opened later get new ones.
  Result<void> Close();

 private:
  struct timedSession {
    mux::SessionPtr session;
    TimePoint expiryDate;
    netio::Addr local;  // of its socket, for the log
  };
  netio::Task<Result<timedSession>> CreateConn(Context ctx, DialFn& dial);
  static netio::Task<void> Scavenger(std::weak_ptr<Client> client, Context ctx);
  void Scavenge();

  Config config_;
  kcp::PacketCipherPtr block_;
  Context ctx_;
  CancelFunc cancel_;
  // conn_mu_ serialises picking a slot and making its session, dial included; pool_mu_ guards
  // the slots themselves, which Close also reads.
  notify::AsyncMutex conn_mu_;
  std::mutex pool_mu_;
  bool initialized_ = false;
  uint16_t numconn_ = 0;
  std::vector<timedSession> muxes_;
  uint16_t rr_ = 0;
  // Replaced sessions waiting for the end of their TTL, with that end.
  std::mutex scavenge_mu_;
  std::vector<timedSession> scavenge_;
};

std::shared_ptr<Client> NewClient(const Config& config);

}  // namespace zelk::kcptun
