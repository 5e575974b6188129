// Inside a session: the state of one stream and the session that owns it. All of it is guarded
// by the session's one mutex, never held across co_await; waits go through notify::Waker.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "kernel/common/net/deadline/deadline.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/transport/mux/session.h"

namespace zelk::mux {

struct StreamState {
  explicit StreamState(uint32_t id) : id(id) {}
  const uint32_t id;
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
  notify::WaitList readers;
  notify::WaitList writers;
  deadline::PipeDeadline read_deadline;
  deadline::PipeDeadline write_deadline;
};

using StreamStatePtr = std::shared_ptr<StreamState>;

class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(netio::ConnPtr conn, Framing framing, Role role);

  Result<netio::ConnPtr> Open() override;
  netio::Task<Result<netio::ConnPtr>> Accept() override;
  void Close() override;
  bool IsClosed() const override;
  std::optional<Error> Err() const override;
  size_t NumStreams() const override;

  void Run(boost::asio::any_io_executor executor);

  // For the streams.
  netio::Task<Result<size_t>> StreamRead(StreamStatePtr s, std::span<std::byte> p);
  netio::Task<Result<void>> StreamWrite(StreamStatePtr s, buf::Buffer payload);
  Result<void> StreamCloseWrite(const StreamStatePtr& s);
  void StreamClose(const StreamStatePtr& s);
  const netio::ConnPtr& Underlying() const { return conn_; }
  Framing framing() const { return framing_; }

 private:
  struct Outgoing {
    std::array<std::byte, kMaxHeaderSize> header{};
    uint8_t header_len = 0;
    buf::Buffer payload;
  };

  netio::Task<void> ReadLoop();
  netio::Task<void> WriteLoop();
  netio::Task<Result<void>> ReadFrame();
  // Under mu_.
  void HandleFrame(const FrameHeader& h, buf::Buffer payload);
  void HandleSmux(const FrameHeader& h, buf::Buffer& payload);
  void HandleYamux(const FrameHeader& h, buf::Buffer& payload);
  StreamStatePtr IncomingLocked(uint32_t id);
  void DeliverLocked(const StreamStatePtr& s, buf::Buffer payload);
  void QueueLocked(FrameHeader h, buf::Buffer payload = {});
  void QueueFinLocked(const StreamStatePtr& s);
  void QueueResetLocked(const StreamStatePtr& s);
  void MaybeForgetLocked(const StreamStatePtr& s);
  void FailLocked(Error e);
  void Abort(Error e);
  netio::ConnPtr WrapLocked(const StreamStatePtr& s);

  const netio::ConnPtr conn_;
  const Framing framing_;
  const Role role_;

  mutable std::mutex mu_;
  std::unordered_map<uint32_t, StreamStatePtr> streams_;
  uint32_t next_id_;
  std::deque<StreamStatePtr> accept_queue_;
  notify::WaitList acceptors_;
  std::deque<Outgoing> queue_;
  size_t queued_bytes_ = 0;
  notify::WaitList writer_wake_;  // the write loop, waiting for frames
  notify::WaitList queue_space_;  // streams waiting for room in the queue
  size_t buffered_ = 0;           // received, not yet read, all streams (smux budget)
  notify::WaitList reader_wake_;  // the read loop, waiting for the budget
  bool closed_ = false;
  bool go_away_ = false;
  std::optional<Error> error_;

  // The read loop's read-ahead.
  buf::Buffer read_ahead_;
};

}  // namespace zelk::mux
