// The kcptun server: KCP sessions accepted on one UDP socket, an smux server session on each,
// and every stream of every session handed to the handler in a task of its own.
#pragma once

#include <functional>

#include "kernel/transport/kcptun/config.h"

namespace zelk::kcptun {

class Server {
 public:
  explicit Server(Config config);
  // Serves until accepting fails (the socket fails or is closed); returns that error.
  netio::Task<Result<void>> Serve(netio::PacketConnPtr socket, std::function<void(netio::ConnPtr)> handler);

 private:
  static netio::Task<void> ServeSession(netio::ConnPtr stream, mux::SmuxSettings settings,
                                        std::function<void(netio::ConnPtr)> handler);

  Config config_;
  kcp::PacketCipherPtr block_;
};

}  // namespace zelk::kcptun
