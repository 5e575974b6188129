// Inside a session: the state of one stream and what every framing's session shares (the
// stream table, the accept queue, reading a stream, ending). All of it is guarded by the
// session's one mutex, never held across co_await; waits go through notify::Waker.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/common/net/deadline/deadline.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/transport/mux/session.h"

namespace zelk::mux {

struct StreamState {
  explicit StreamState(uint32_t id) : id(id) {}
  uint32_t id;  // h2mux learns its id when the stream's HEADERS go out
  std::deque<buf::Buffer> received;
  size_t received_bytes = 0;
  bool remote_fin = false;
  bool local_fin = false;
  bool closed = false;  // closed here: nothing is read any more
  bool reset_sent = false;
  std::optional<Error> error;
  // yamux flow control: what we may still send, what the peer may still send, and what we
  // consumed since the last window update.
  uint32_t send_window = yamux::kInitialWindow;
  uint32_t receive_window = yamux::kInitialWindow;
  uint32_t consumed = 0;
  // smux version 2: bytes written and read so far (wrapping counters), the peer's last
  // announced consumption and window, and what was read since the last announcement.
  uint32_t written = 0;
  uint32_t read_total = 0;
  uint32_t read_since_update = 0;
  uint32_t peer_consumed = 0;
  uint32_t peer_window = smux::kInitialPeerWindow;
  // h2mux: data waiting for the HTTP/2 session to take it.
  std::deque<buf::Buffer> sending;
  size_t sending_bytes = 0;
  bool deferred = false;
  // HTTP/2: the request's header fields (server) or the response's (client), complete once
  // head_done; whether a server stream was answered.
  std::vector<std::pair<std::string, std::string>> head;
  // HTTP/2 client: the response's trailer fields, complete once remote_fin.
  std::vector<std::pair<std::string, std::string>> trailers;
  size_t head_bytes = 0;
  bool head_done = false;
  bool responded = false;
  notify::WaitList readers;
  notify::WaitList writers;
  deadline::PipeDeadline read_deadline;
  deadline::PipeDeadline write_deadline;
};

using StreamStatePtr = std::shared_ptr<StreamState>;

class SessionBase : public Session, public std::enable_shared_from_this<SessionBase> {
 public:
  SessionBase(netio::ConnPtr conn, Role role) : conn_(std::move(conn)), role_(role) {}

  netio::Task<Result<netio::ConnPtr>> Accept() override;
  void Close() override;
  bool IsClosed() const override;
  std::optional<Error> Err() const override;
  size_t NumStreams() const override;

  // For the streams.
  netio::Task<Result<size_t>> StreamRead(StreamStatePtr s, std::span<std::byte> p);
  // payload is at most kMaxFramePayload bytes.
  virtual netio::Task<Result<void>> StreamWrite(StreamStatePtr s, buf::Buffer payload) = 0;
  virtual Result<void> StreamCloseWrite(const StreamStatePtr& s) = 0;
  virtual void StreamClose(const StreamStatePtr& s) = 0;
  // Largest payload one StreamWrite takes.
  virtual size_t MaxFramePayload() const { return kMaxFramePayload; }
  const netio::ConnPtr& Underlying() const { return conn_; }

 protected:
  // n bytes of s were read by its reader (flow control).
  virtual void OnConsumedLocked(const StreamStatePtr& s, size_t n) = 0;
  // The session ended; the base has failed the streams already.
  virtual void OnFailLocked() {}

  void Abort(Error e);
  void FailLocked(Error e);
  virtual netio::ConnPtr WrapLocked(const StreamStatePtr& s);
  // Queues a stream the peer opened for Accept; false when the backlog is full.
  bool QueueAcceptLocked(const StreamStatePtr& s);
  void DeliverLocked(const StreamStatePtr& s, buf::Buffer payload);
  // Empties the receive queue of a stream closed here; returns the bytes dropped.
  size_t DropReceivedLocked(const StreamStatePtr& s);
  void ForgetLocked(uint32_t id, const StreamStatePtr& s);
  // Waits for w, or for the deadline signal (index 1).
  static netio::Task<int> WaitWithDeadline(std::shared_ptr<notify::Waker> w, std::shared_ptr<notify::Signal> deadline);

  const netio::ConnPtr conn_;
  const Role role_;

  mutable std::mutex mu_;
  std::unordered_map<uint32_t, StreamStatePtr> streams_;
  std::deque<StreamStatePtr> accept_queue_;
  notify::WaitList acceptors_;
  notify::WaitList writer_wake_;  // the write loop, waiting for output
  bool closed_ = false;
  std::optional<Error> error_;
};

}  // namespace zelk::mux
