// The layer-4 mode of the MASQUE service: each TCP connection is one classic HTTP/3 CONNECT
// (RFC 9114 section 4.4) to "host:port", its request stream the tunnelled bytes. One HTTP/3
// client connection is dialled on demand and shared by every dial until a stream cannot be
// opened on it (it is then dropped, and the next dial makes a new one) or the client closes.
// Used from the strand of the QUIC connections that the dial function makes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kernel/common/context/context.h"
#include "kernel/common/runtime/semaphore.h"
#include "kernel/transport/quic/http3/client.h"

namespace zelk::masque {

using DialQuicFn = std::function<netio::Task<Result<std::shared_ptr<quic::Connection>>>(Context ctx)>;

class L4Client {
 public:
  // No new QUIC connection is dialled once runCtx has ended.
  L4Client(DialQuicFn dial, Context runCtx) : dial_(std::move(dial)), runCtx_(std::move(runCtx)) {}
  // A stream to address ("host:port"); "CONNECT rejected with status %d" for a refusal. The
  // network is not used.
  netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, std::string network, std::string address);
  // Closes the shared client connection.
  netio::Task<void> Close();
  int Dials() const { return dials_; }

 private:
  netio::Task<Result<std::shared_ptr<quic::http3::Client>>> dialConn(Context ctx);
  netio::Task<void> closeConn(std::shared_ptr<quic::http3::Client> which);

  DialQuicFn dial_;
  Context runCtx_;
  AsyncMutex runLock_;
  std::shared_ptr<quic::http3::Client> clientConn_;
  int dials_ = 0;
};

}  // namespace zelk::masque
