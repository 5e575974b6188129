// The KCP protocol engine: an ARQ over datagrams with selective and cumulative
// acknowledgements, fast retransmission after duplicate acknowledgements, a window the peer
// announces in every segment and an optional congestion window. It is pure state: the owner
// feeds it received packets and the clock, takes bytes out, and gets the packets to send
// through the output function. Always in stream mode: segments are filled up to the MSS and
// carry no fragment numbers, and the received segments are read as one byte stream.
// Not thread-safe; the owning session holds a lock around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "kernel/common/buf/buffer.h"
#include "kernel/transport/kcp/segment.h"

namespace zelk::kcp {

class Kcp {
 public:
  // Gets one packet: `reserved` bytes of room in front, then the segments.
  using Output = std::function<void(buf::Buffer packet)>;

  Kcp(uint32_t conv, Output output);

  // Queues bytes to send (any length; they are cut at the MSS).
  void Send(std::span<const std::byte> data);
  // Moves received bytes in order into p; returns the count (0 when none are ready).
  size_t Recv(std::span<std::byte> p);
  size_t Readable() const { return readable_; }

  // Takes one packet of segments. regular is false for packets rebuilt by error correction,
  // which carry stale windows and timestamps. Returns false (and keeps what it took before)
  // on a foreign conversation or a malformed segment.
  bool Input(std::span<const std::byte> packet, bool regular, bool ack_nodelay);
  // Sends what is due now: acknowledgements, window probes, new and retransmitted segments;
  // only the acknowledgements with ack_only.
  void Flush(bool ack_only);

  // Segments queued or in flight.
  size_t WaitSnd() const { return snd_buf_.size() + snd_queue_.size(); }
  uint32_t SndWnd() const { return snd_wnd_; }
  uint32_t RmtWnd() const { return rmt_wnd_; }
  uint32_t Interval() const { return interval_; }
  // Some segment was sent dead_link times without an acknowledgement.
  bool Dead() const { return dead_; }

  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  void SetWndSize(int snd, int rcv);
  // mtu is the whole packet, reserved bytes included; false when it leaves no payload room.
  bool SetMtu(int mtu);
  // Room kept in front of the segments (headers of the layers below) and free behind them.
  void ReserveBytes(size_t front, size_t tail = 0);
  uint32_t Mss() const { return mss_; }
  uint32_t Conv() const { return conv_; }

 private:
  struct Seg {
    SegmentHeader h;
    buf::Buffer data;
    uint32_t resendts = 0;
    uint32_t rto = 0;
    uint32_t fastack = 0;
    uint32_t xmit = 0;
    bool acked = false;
  };

  uint32_t Now() const;
  uint16_t WndUnused() const;
  void UpdateAck(int32_t rtt);
  void ShrinkBuf();
  void ParseAck(uint32_t sn);
  void ParseUna(uint32_t una);
  void ParseFastack(uint32_t sn, uint32_t ts);
  void ParseData(const Segment& s);
  void MoveToQueue();
  // The packet being filled: room for n more bytes, emitting the current one when full.
  std::byte* Reserve(buf::Buffer& packet, size_t n);
  void Emit(buf::Buffer& packet);

  const uint32_t conv_;
  Output output_;
  uint32_t mtu_;
  uint32_t mss_;
  size_t reserved_ = 0;
  size_t tail_room_ = 0;
  uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
  uint32_t ssthresh_;
  int32_t rx_rttval_ = 0, rx_srtt_ = 0;
  uint32_t rx_rto_, rx_minrto_;
  uint32_t snd_wnd_, rcv_wnd_, rmt_wnd_, cwnd_ = 0, probe_ = 0;
  uint32_t interval_;
  uint32_t nodelay_ = 0;
  uint32_t ts_probe_ = 0, probe_wait_ = 0;
  uint32_t dead_link_;
  uint32_t incr_ = 0;
  uint32_t fastresend_ = 0;
  bool nocwnd_ = false;
  bool dead_ = false;

  std::deque<Seg> snd_queue_;
  std::deque<Seg> snd_buf_;
  std::deque<Seg> rcv_buf_;
  std::deque<Seg> rcv_queue_;
  size_t readable_ = 0;
  struct Ack {
    uint32_t sn, ts;
  };
  std::vector<Ack> acklist_;
};

}  // namespace zelk::kcp
