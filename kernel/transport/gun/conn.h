// One gun stream as a connection, client or server side: writes go out as one gun message
// each on the HTTP/2 request (client) or response (server) body, reads take the payloads of
// the messages of the other body. A client stream starts its request in a task of its own;
// writes wait only until the request has started, reads until the response head arrived.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/netio/conn.h"
#include "kernel/common/runtime/timer.h"
#include "kernel/transport/gun/frame.h"

namespace zelk::gun {

class Conn final : public netio::Conn {
 public:
  // Starts the stream: the request's stream once it is open (`started` then runs), then
  // waits for the response head; the error of either step is the stream's.
  using InitFn = std::function<netio::Task<Result<void>>(std::shared_ptr<Conn> self)>;

  // A client stream; Start runs init in a task on executor.
  Conn(std::function<void()> on_close);
  // A server stream over an answered request (any stream whose reads are the request body
  // and whose writes the response body); failures of the request body other than its
  // end read as "h2: ...".
  explicit Conn(netio::ConnPtr stream);
  ~Conn() override;

  void Start(boost::asio::any_io_executor executor, InitFn init);
  // For InitFn: the request is open; writes may go.
  void Started(netio::ConnPtr stream);

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  // With kFrontHeadroom free bytes in front, the header goes there and the payload is not
  // copied.
  netio::Task<Result<void>> WriteBuffer(buf::Buffer b) override;
  // Ends the request (response) body and the stream; a second close does nothing.
  Result<void> Close() override;
  netio::Addr LocalAddr() const override;
  netio::Addr RemoteAddr() const override;
  void SetAddrs(netio::Addr local, netio::Addr remote);
  // All three set the one deadline: when it passes the stream is closed.
  Result<void> SetDeadline(TimePoint t) override;
  Result<void> SetReadDeadline(TimePoint t) override { return SetDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return SetDeadline(t); }

 private:
  void Finish(std::optional<Error> err);
  // The stream once writable, or the start's error.
  netio::Task<Result<netio::Conn*>> Writable();
  // The stream once readable, or the start's error.
  netio::Task<Result<netio::Conn*>> Readable();
  netio::Task<Result<void>> Send(buf::Buffer frame);
  // Reads more of the body into rbuf_.
  netio::Task<Result<void>> Fill(netio::Conn* s);
  Result<size_t> BodyResult(Result<size_t> r) const;

  mutable std::mutex mu_;
  netio::ConnPtr stream_;
  std::optional<Error> init_err_;
  bool closed_ = false;
  std::function<void()> on_close_;
  netio::Addr local_, remote_;
  TimerHandle deadline_;
  const std::shared_ptr<notify::Signal> started_ = notify::Signal::Make();
  const std::shared_ptr<notify::Signal> inited_ = notify::Signal::Make();
  // The reading task's own.
  buf::Buffer rbuf_;
  uint64_t remain_ = 0;
  const bool server_ = false;
};

using ConnPtr = std::shared_ptr<Conn>;

}  // namespace zelk::gun
