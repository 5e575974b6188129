// The session of the two byte-stream framings, smux and yamux.
#pragma once

#include "kernel/transport/mux/session_base.h"

namespace zelk::mux {

class SessionImpl final : public SessionBase {
 public:
  // first_id 0: the framing's first id (1 for a client, 2 for a server).
  SessionImpl(netio::ConnPtr conn, Framing framing, Role role, uint32_t first_id = 0, SmuxSettings settings = {});

  Result<netio::ConnPtr> Open() override;
  Result<netio::ConnPtr> OpenWith(std::span<const std::byte> payload) override;
  void Run(boost::asio::any_io_executor executor);

  netio::Task<Result<void>> StreamWrite(StreamStatePtr s, buf::Buffer payload) override;
  Result<void> StreamCloseWrite(const StreamStatePtr& s) override;
  void StreamClose(const StreamStatePtr& s) override;
  size_t MaxFramePayload() const override { return settings_.max_frame; }

 private:
  struct Outgoing {
    std::array<std::byte, kMaxHeaderSize> header{};
    uint8_t header_len = 0;
    buf::Buffer payload;
  };

  void OnConsumedLocked(const StreamStatePtr& s, size_t n) override;
  void OnFailLocked() override;
  netio::Task<void> ReadLoop();
  netio::Task<void> WriteLoop();
  netio::Task<void> KeepAliveLoop();
  bool SmuxWindowOpenLocked(const StreamStatePtr& s) const;
  void HandleSmuxUpdate(const StreamStatePtr& s, const buf::Buffer& payload);
  netio::Task<Result<void>> ReadFrame();
  void HandleSmux(const FrameHeader& h, buf::Buffer& payload);
  void HandleYamux(const FrameHeader& h, buf::Buffer& payload);
  void HandleSudoku(const FrameHeader& h, buf::Buffer& payload);
  void QueueSudokuResetLocked(uint32_t id, std::string_view reason);
  StreamStatePtr IncomingLocked(uint32_t id);
  void SmuxDeliverLocked(const StreamStatePtr& s, buf::Buffer payload);
  void QueueLocked(FrameHeader h, buf::Buffer payload = {});
  void QueueFinLocked(const StreamStatePtr& s);
  void QueueResetLocked(const StreamStatePtr& s);
  void MaybeForgetLocked(const StreamStatePtr& s);
  void SmuxReleaseLocked(size_t n);

  const Framing framing_;
  const SmuxSettings settings_;
  TimePoint last_frame_;   // when the last frame of the peer arrived
  TimePoint last_queued_;  // when this side last queued a frame (the Sudoku keep-alive)
  const std::shared_ptr<notify::Signal> ended_ = notify::Signal::Make();
  uint32_t next_id_;
  std::deque<Outgoing> queue_;
  size_t queued_bytes_ = 0;
  notify::WaitList queue_space_;  // streams waiting for room in the queue
  size_t buffered_ = 0;           // received, not yet read, all streams (smux budget)
  notify::WaitList reader_wake_;  // the read loop, waiting for the budget
  bool go_away_ = false;

  // The read loop's read-ahead.
  buf::Buffer read_ahead_;
};

}  // namespace zelk::mux
