// The layer-4 mode of the MASQUE service: each TCP connection is one classic HTTP/3 CONNECT
// (RFC 9114 section 4.4) to "host:port", its request stream the tunnelled bytes. The requests
// share one HTTP/3 client connection (http3::SharedClient), dialled at the first and again once
// it has ended; its streams live on that connection's strand, and the connections handed out
// may be used from any executor.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "kernel/common/context/context.h"
#include "kernel/transport/quic/http3/shared_client.h"

namespace zelk::masque {

class L4Client {
 public:
  // No new QUIC connection is dialled once runCtx has ended.
  L4Client(quic::http3::DialConnFunc dial, Context runCtx);
  // A stream to address ("host:port"); "CONNECT rejected with status %d" for a refusal. The
  // network is not used.
  netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, std::string network, std::string address);
  // Closes the shared client connection; later dials fail.
  void Close() { client_.Close(); }
  int Dials() const { return dials_->load(); }

 private:
  std::shared_ptr<std::atomic<int>> dials_ = std::make_shared<std::atomic<int>>(0);
  quic::http3::SharedClient client_;
};

}  // namespace zelk::masque
