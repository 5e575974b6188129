// One HTTP/3 client connection at a time, shared by every request of its owner: dialled at the
// first request on a strand of its own, dialled again once it has ended, and closed on that
// strand. The connection, its client and its request streams belong to that strand; Open may
// be called from any executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "kernel/common/context/context.h"
#include "kernel/common/runtime/semaphore.h"
#include "kernel/transport/quic/http3/client.h"

namespace zelk::quic::http3 {

// A connection offering ALPN "h3", handshake done, made on the strand the caller runs on.
using DialConnFunc = std::function<netio::Task<Result<std::shared_ptr<Connection>>>(Context ctx)>;

struct OpenedRequest {
  std::shared_ptr<RequestStream> stream;  // to be used, and released, on `strand`
  boost::asio::any_io_executor strand;
  netio::Addr local, remote;  // of the connection
};

class SharedClient {
 public:
  // Each dial gets `dial_timeout` and ends with `ctx` too.
  SharedClient(DialConnFunc dial, std::chrono::milliseconds dial_timeout, Context ctx = Context::Background());
  ~SharedClient();
  SharedClient(const SharedClient&) = delete;
  SharedClient& operator=(const SharedClient&) = delete;

  // Sends the head on a new request stream; a connection found ended before the request is
  // dialled anew once. The dial's errors, the client's, ErrNetClosing() after Close.
  netio::Task<Result<OpenedRequest>> Open(Request head);
  // Closes the connection; the next Open dials a new one.
  void CloseConnection();
  // Closes the connection for good: Open fails from now on.
  void Close();

  struct Live;

 private:
  std::optional<std::shared_ptr<Live>> Current(const std::shared_ptr<Connection>& ended);
  netio::Task<Result<std::shared_ptr<Live>>> Connect(std::shared_ptr<Connection> ended);

  const DialConnFunc dial_;
  const std::chrono::milliseconds dial_timeout_;
  const Context ctx_;
  AsyncMutex dialing_;
  std::mutex mu_;
  bool closed_ = false;         // under mu_
  std::shared_ptr<Live> live_;  // under mu_
};

}  // namespace zelk::quic::http3
