// One end of one mKCP conversation as a stream connection: the bytes travel as numbered data
// segments that the peer acknowledges, with retransmission on time-out, a fast-retransmission
// nudge, a round-trip estimate, an optional loss-driven control window and a close handshake.
// The dialler or the listener feeds it the segments of incoming datagrams (Input); everything
// it sends goes out through its packet writer on its own flush task, which runs on the
// executor it was made with (the socket's) until the connection terminates.
//
// One mutex guards all state; datagrams are written after it is released. Times are whole
// milliseconds since the connection was made, as uint32.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/net/deadline/deadline.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/transport/mkcp/config.h"
#include "kernel/transport/mkcp/packet.h"
#include "kernel/transport/mkcp/round_trip.h"

namespace zelk::mkcp {

enum class ConnState : int32_t {
  kOpen = 0,
  kDraining = 1,      // closed here; queued data still goes out, every segment says so
  kPeerDraining = 2,  // the peer said it drains
  kClosing = 3,       // a close command goes out at every flush
  kPeerClosing = 4,   // the peer's close command arrived
  kClosed = 5,        // terminated
};

class Conn final : public netio::Conn {
 public:
  // Starts the flush task on ex. The writer's transport is closed once, at termination.
  static std::shared_ptr<Conn> New(boost::asio::any_io_executor ex, netio::Addr local, netio::Addr remote,
                                   uint16_t conv, std::unique_ptr<PacketWriter> writer, Config cfg);
  ~Conn() override;

  // Buffered bytes first; end of stream once this side drains, closes or is closed.
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  // Queues p in segments of Mss() bytes, waiting while the send queue is full; fails with
  // "io: read/write on closed pipe" once the connection is not open.
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  // Starts the close handshake; "use of closed network connection" when already closing.
  Result<void> Close() override;
  netio::Addr LocalAddr() const override { return local_addr_; }
  netio::Addr RemoteAddr() const override { return remote_addr_; }
  // Both; the write side's result.
  Result<void> SetDeadline(TimePoint t) override;
  Result<void> SetReadDeadline(TimePoint t) override;
  Result<void> SetWriteDeadline(TimePoint t) override;

  // The segments of one datagram, in order; those after the first of another conversation
  // are ignored.
  void Input(std::vector<Segment> segments);
  // Ends the connection at once, without a handshake (runs once).
  void Terminate();

  uint16_t Conversation() const { return conv_; }
  size_t Mss() const { return mss_; }
  ConnState State() const;
  uint32_t RTO() const;

 private:
  struct AckItem {
    uint32_t number;
    uint32_t timestamp;
  };

  Conn(netio::Addr local, netio::Addr remote, uint16_t conv, std::unique_ptr<PacketWriter> writer, Config cfg);
  static netio::Task<void> FlushLoop(std::shared_ptr<Conn> self);

  uint32_t Now() const;
  void WakeFlush();
  void SetStateLocked(ConnState s);
  void HandleOptionLocked(uint8_t option);
  void InputAckLocked(const AckSegment& a, uint32_t now);
  void InputDataLocked(DataSegment& d);
  // True when the close command ended the handshake (terminate after unlocking).
  bool InputCommandLocked(const CmdOnlySegment& c, uint32_t now);
  void NotePeerSendingNextLocked(uint32_t sendingNext);
  void ProcessReceivingNextLocked(uint32_t n);
  bool ProcessAckLocked(uint32_t n);
  void UpdateFirstUnackedLocked();
  uint8_t OptionLocked() const { return state_ == ConnState::kDraining ? kOptionDraining : 0; }
  CmdOnlySegment CommandLocked(uint8_t cmd) const;
  // Numbers after recv_next_ that may come: the downlink window less the segments waiting to be
  // read, so that a reader that falls behind slows the peer instead of growing the buffer.
  uint32_t ReceiveWindowLocked() const;
  // The first number the peer may not send yet; it never moves backwards, since a segment
  // that becomes unread was counted in the window before.
  uint32_t EdgeLocked() const { return recv_next_ + ReceiveWindowLocked(); }
  // Tells the peer the receive window (and keeps its edge).
  AckSegment NewAckLocked();
  // Adds s to the datagrams of a flush: behind the segments of the last one while its body
  // stays within the MTU, else in a datagram of its own.
  template <class S>
  void EmitLocked(std::vector<buf::Buffer>& out, const S& s) const {
    if (out.empty() || !writer_->Append(out.back(), s, max_body_)) out.push_back(writer_->Frame(s, max_body_));
  }
  void FlushAcksLocked(std::vector<buf::Buffer>& out);
  void FlushSendLocked(uint32_t now, std::vector<buf::Buffer>& out);
  netio::Task<void> Flush();
  netio::Task<void> WriteSegments(std::vector<buf::Buffer> datagrams);
  Result<void> SetDeadlineOf(deadline::PipeDeadline& d, notify::WaitList& waiters, TimePoint t);

  mutable std::mutex mu_;
  const Config cfg_;
  const uint32_t tti_, uplink_window_, downlink_window_, send_queue_limit_;
  // Used by the flush task alone; its transport is closed by Terminate.
  std::unique_ptr<PacketWriter> writer_;
  const netio::Addr local_addr_, remote_addr_;
  const uint16_t conv_;
  const TimePoint created_;
  const size_t mss_;
  const size_t max_body_;  // segment bytes one datagram carries within the MTU

  RoundTrip rtt_;  // its rto is the connection's retransmission time-out
  uint32_t rto_updated_ = 0;
  deadline::PipeDeadline read_deadline_, write_deadline_;
  ConnState state_ = ConnState::kOpen;
  uint32_t state_begin_ = 0, last_incoming_ = 0, last_ping_ = 0;

  std::deque<buf::Buffer> read_buf_;
  size_t read_bytes_ = 0;
  std::unordered_map<uint32_t, buf::Buffer> recv_cache_;
  uint32_t recv_next_ = 0;
  // The edge of the receive window last told to the peer: reading that moves the edge half a
  // window past it tells the peer at once, rather than at its next ping.
  uint32_t recv_edge_;
  // Segments received since the last flush, each acknowledged once by the next flush; a lost
  // acknowledgement is made good when the peer's retransmitted copy arrives. At most one
  // downlink window of them, so a flood of copies cannot grow it.
  std::vector<AckItem> ack_list_;
  // The peer no longer waits for acknowledgements of numbers before this one.
  uint32_t peer_sending_next_ = 0;
  // A copy of an already delivered segment came: its acknowledgement was lost, and the next
  // flush owes the peer an acknowledgement whose receivingNext covers it.
  bool ack_owed_ = false;

  std::deque<DataSegment> send_window_;  // in number order
  uint32_t send_next_ = 0, first_unacked_ = 0;
  uint32_t remote_recv_win_ = 32;
  uint32_t total_in_flight_size_ = 0;
  uint32_t control_window_;
  bool first_unacked_was_updated_ = false;

  notify::WaitList readers_, writers_;
  // The flush task's wake-up: one pending flag, so bursts coalesce into one flush.
  bool flush_pending_ = false;
  std::shared_ptr<notify::Waker> flush_waiter_;
  bool terminated_ = false;
};

}  // namespace zelk::mkcp
