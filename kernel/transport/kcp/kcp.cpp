/*
 * Carries a reliable byte stream over an output that takes single packets. Send cuts data into
 * segments on snd_queue_; Flush moves them to snd_buf_ as the windows allow, numbers them, and
 * sends or resends them. Input takes acknowledgements off snd_buf_ and sorts arriving data into
 * rcv_buf_, from where contiguous segments go to rcv_queue_ for Recv. There is no timer here:
 * resends, window probes and queued data wait for the caller's next full Flush.
 */
#include "kernel/transport/kcp/kcp.h"

#include <algorithm>
#include <chrono>

namespace zelk::kcp {
namespace {

constexpr uint32_t kRtoNoDelay = 30;
constexpr uint32_t kRtoMin = 100;
constexpr uint32_t kRtoDefault = 200;
constexpr uint32_t kRtoMax = 60000;
constexpr uint32_t kAskSend = 1;
constexpr uint32_t kAskTell = 2;
constexpr uint32_t kWndSnd = 32;
constexpr uint32_t kWndRcv = 128;
constexpr uint32_t kMtuDefault = 1400;
constexpr uint32_t kIntervalDefault = 100;
constexpr uint32_t kDeadLink = 20;
constexpr uint32_t kThreshInit = 2;
constexpr uint32_t kThreshMin = 2;
constexpr uint32_t kProbeInit = 7000;
constexpr uint32_t kProbeLimit = 120000;

// Sequence numbers and timestamps wrap: compare by signed distance.
int32_t Diff(uint32_t later, uint32_t earlier) { return int32_t(later - earlier); }

}  // namespace

Kcp::Kcp(uint32_t conv, Output output)
    : conv_(conv),
      output_(std::move(output)),
      mtu_(kMtuDefault),
      mss_(kMtuDefault - kOverhead),
      ssthresh_(kThreshInit),
      rx_rto_(kRtoDefault),
      rx_minrto_(kRtoMin),
      snd_wnd_(kWndSnd),
      rcv_wnd_(kWndRcv),
      rmt_wnd_(kWndRcv),
      interval_(kIntervalDefault),
      dead_link_(kDeadLink) {}

// The low 32 bits of the millisecond clock wrap after about 49.7 days, so compare results with
// Diff only.
uint32_t Kcp::Now() const {
  using namespace std::chrono;
  return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Counts only segments ready for Recv, not those waiting behind a gap, and caps the result to the
// 16-bit wire field.
uint16_t Kcp::WndUnused() const {
  if (rcv_queue_.size() < rcv_wnd_) return uint16_t(std::min<size_t>(rcv_wnd_ - rcv_queue_.size(), 0xffff));
  return 0;
}

void Kcp::Send(std::span<const std::byte> data) {
  // Stream mode: top up the last queued segment first.
  if (!snd_queue_.empty()) {
    auto& last = snd_queue_.back();
    if (last.data.Len() < mss_)
      data = data.subspan(last.data.Write(data.first(std::min<size_t>(data.size(), mss_ - last.data.Len()))));
  }
  // With an mss_ of 1000 and a last segment of 900 bytes, 2300 new bytes become a top-up of 100
  // and segments of 1000, 1000 and 200.
  while (!data.empty()) {
    size_t n = std::min<size_t>(data.size(), mss_);
    Seg s;
    // Allocated at full size so that a later Send can top it up.
    s.data = buf::Buffer::New(mss_);
    s.data.Write(data.first(n));
    snd_queue_.push_back(std::move(s));
    data = data.subspan(n);
  }
}

size_t Kcp::Recv(std::span<std::byte> p) {
  // Noted before reading, since the loop below makes room.
  bool recover = rcv_queue_.size() >= rcv_wnd_;
  size_t n = 0;
  while (n < p.size() && !rcv_queue_.empty()) {
    n += rcv_queue_.front().data.Read(p.subspan(n));
    if (rcv_queue_.front().data.IsEmpty()) rcv_queue_.pop_front();
  }
  readable_ -= n;
  // Reading freed room in the queue, so waiting segments may move up. This has to precede the
  // window test, as they may fill it again.
  MoveToQueue();
  // The window was closed and is open again: tell the peer without waiting for its probe.
  if (recover && rcv_queue_.size() < rcv_wnd_) probe_ |= kAskTell;
  return n;
}

// Stops at the first gap or a full queue. With rcv_nxt_ at 5 and segments 5, 6 and 8 buffered, 5
// and 6 move, rcv_nxt_ becomes 7, and 8 waits.
void Kcp::MoveToQueue() {
  while (!rcv_buf_.empty() && rcv_buf_.front().h.sn == rcv_nxt_ && rcv_queue_.size() < rcv_wnd_) {
    readable_ += rcv_buf_.front().data.Len();
    rcv_queue_.push_back(std::move(rcv_buf_.front()));
    rcv_buf_.pop_front();
    ++rcv_nxt_;
  }
}

// Smooths the round trip time and derives the resend timeout. With an interval of 100, a first
// sample of 100 gives mean 100, variance 50 and timeout 300; a second of 180 gives 110, 57 and 110
// + 4 * 57 = 338. A mean of 0 stands for no sample yet, which is why it is kept at 1 or more.
void Kcp::UpdateAck(int32_t rtt) {
  if (rx_srtt_ == 0) {
    rx_srtt_ = rtt;
    rx_rttval_ = rtt / 2;
  } else {
    int32_t delta = rtt - rx_srtt_;
    rx_srtt_ += delta / 8;
    if (delta < 0) delta = -delta;
    if (rtt < rx_srtt_ - rx_rttval_)
      rx_rttval_ += (delta - rx_rttval_) / 32;  // a sample below the mean moves the variance slowly
    else
      rx_rttval_ += (delta - rx_rttval_) / 4;
    if (rx_srtt_ < 1) rx_srtt_ = 1;
  }
  // In 64 bits: a peer's echoed timestamps may make the samples as large as they like.
  int64_t rto = int64_t(rx_srtt_) + std::max<int64_t>(interval_, 4 * int64_t(std::max(rx_rttval_, 0)));
  rx_rto_ = uint32_t(std::clamp<int64_t>(rto, rx_minrto_, kRtoMax));
}

// Has to run after entries leave snd_buf_, since the ack range checks and the send window start
// from snd_una_.
void Kcp::ShrinkBuf() { snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().h.sn; }

// Frees the payload but keeps the entry, so snd_una_ does not move; the entry goes when the peer's
// una passes it.
void Kcp::ParseAck(uint32_t sn) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (auto& s : snd_buf_) {
    if (s.h.sn == sn) {
      if (!s.acked) {
        s.acked = true;
        s.data.Release();
      }
      return;
    }
    // The buffer is in sequence order, so sn cannot follow.
    if (Diff(sn, s.h.sn) < 0) return;
  }
}

void Kcp::ParseUna(uint32_t una) {
  while (!snd_buf_.empty() && Diff(una, snd_buf_.front().h.sn) > 0) snd_buf_.pop_front();
}

void Kcp::ParseFastack(uint32_t sn, uint32_t ts) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (auto& s : snd_buf_) {
    if (Diff(sn, s.h.sn) < 0) break;
    // Counts a skip only for a segment last sent no later than the acknowledged one. A segment
    // resent since then has not had its chance to be acknowledged.
    if (sn != s.h.sn && !s.acked && Diff(s.h.ts, ts) <= 0) ++s.fastack;
  }
}

void Kcp::ParseData(const Segment& in) {
  uint32_t sn = in.header.sn;
  if (Diff(sn, rcv_nxt_ + rcv_wnd_) >= 0 || Diff(sn, rcv_nxt_) < 0) return;
  // Sorted by sequence number; most segments arrive in order, so search from the back.
  auto it = rcv_buf_.end();
  while (it != rcv_buf_.begin()) {
    auto prev = std::prev(it);
    if (prev->h.sn == sn) return;  // duplicate
    if (Diff(sn, prev->h.sn) > 0) break;
    it = prev;
  }
  Seg s;
  s.h = in.header;
  s.data = buf::Buffer::New(std::max<size_t>(in.payload.size(), 1));
  s.data.Write(in.payload);
  rcv_buf_.insert(it, std::move(s));
  MoveToQueue();
}

// A false result does not undo anything: segments ahead of the malformed or foreign one have taken
// effect. When regular is false, the window and round trip samples are ignored, but
// acknowledgements and data still count.
bool Kcp::Input(std::span<const std::byte> packet, bool regular, bool ack_nodelay) {
  uint32_t prev_una = snd_una_;
  bool have_ack = false;
  uint32_t max_ack = 0, latest_ts = 0;
  uint32_t current = Now();
  SegmentReader reader(packet);
  Segment seg;
  bool ok = true;
  for (;;) {
    auto more = reader.Next(seg);
    if (!more) {
      ok = false;
      break;
    }
    if (!*more) break;
    const SegmentHeader& h = seg.header;
    if (h.conv != conv_) {
      ok = false;
      break;
    }
    if (regular) rmt_wnd_ = h.wnd;
    ParseUna(h.una);
    ShrinkBuf();
    switch (h.cmd) {
      case kAck:
        if (regular && Diff(current, h.ts) >= 0) UpdateAck(Diff(current, h.ts));
        ParseAck(h.sn);
        ShrinkBuf();
        if (!have_ack || Diff(h.sn, max_ack) > 0) {
          have_ack = true;
          max_ack = h.sn;
          latest_ts = h.ts;
        }
        break;
      case kPush:
        // Segments below rcv_nxt_ are acknowledged again, because the first acknowledgement may
        // have been lost and the peer would keep resending. Those beyond the window get none, so
        // the peer sends them again later.
        if (Diff(h.sn, rcv_nxt_ + rcv_wnd_) < 0) {
          acklist_.push_back({h.sn, h.ts});
          if (Diff(h.sn, rcv_nxt_) >= 0) ParseData(seg);
        }
        break;
      case kWindowAsk:
        probe_ |= kAskTell;
        break;
      default:
        break;  // a window tell only carries the window, taken above
    }
  }
  // Runs once with the highest number, so a packet full of acknowledgements adds at most one skip
  // per segment.
  if (have_ack) ParseFastack(max_ack, latest_ts);
  // Congestion window growth, when the peer acknowledged new data.
  if (!nocwnd_ && Diff(snd_una_, prev_una) > 0 && cwnd_ < rmt_wnd_) {
    if (cwnd_ < ssthresh_) {
      ++cwnd_;
      incr_ += mss_;
    } else {
      // Past the threshold the window grows by bytes. With mss_ 1000 and incr_ 10000, one step
      // adds 100 + 62; the window stays at 10 until incr_ reaches 11000.
      if (incr_ < mss_) incr_ = mss_;
      incr_ += (mss_ * mss_) / incr_ + mss_ / 16;
      if ((cwnd_ + 1) * mss_ <= incr_) cwnd_ = (incr_ + mss_ - 1) / mss_;
    }
    if (cwnd_ > rmt_wnd_) {
      cwnd_ = rmt_wnd_;
      incr_ = rmt_wnd_ * mss_;
    }
  }
  if (ack_nodelay && !acklist_.empty()) Flush(true);
  return ok;
}

// Returns n bytes to write in the current packet, sending it first if they would exceed the MTU. A
// new packet starts with reserved_ zeroed bytes for outer headers, and tail room comes on top of
// the MTU. Use the pointer before the next Reserve or Emit.
std::byte* Kcp::Reserve(buf::Buffer& packet, size_t n) {
  if (!packet.IsNull() && packet.Len() + n > mtu_) Emit(packet);
  if (packet.IsNull()) {
    packet = buf::Buffer::New(mtu_ + tail_room_);
    (void)packet.Extend(reserved_);
    std::fill_n(packet.Bytes().data(), reserved_, std::byte{0});
  }
  std::byte* p = packet.FreeBytes().data();
  (void)packet.Extend(n);
  return p;
}

void Kcp::Emit(buf::Buffer& packet) {
  // A packet holding nothing but the reserved bytes is dropped.
  if (!packet.IsNull() && packet.Len() > reserved_) output_(std::move(packet));
  packet = buf::Buffer();
}

void Kcp::Flush(bool ack_only) {
  uint32_t current = Now();
  buf::Buffer packet;
  SegmentHeader h;
  h.conv = conv_;
  h.cmd = kAck;
  h.wnd = WndUnused();
  h.una = rcv_nxt_;

  for (const auto& a : acklist_) {
    h.sn = a.sn;
    h.ts = a.ts;
    EncodeHeader(h, {Reserve(packet, kOverhead), kOverhead});
  }
  acklist_.clear();
  if (ack_only) {
    Emit(packet);
    return;
  }

  // Probe a closed remote window, with growing waits.
  if (rmt_wnd_ == 0) {
    // The first pass only starts the timer. Probes then go out after 7000 ms, 10500 ms, 15750 ms
    // and so on, up to 120000 ms.
    if (probe_wait_ == 0) {
      probe_wait_ = kProbeInit;
      ts_probe_ = current + probe_wait_;
    } else if (Diff(current, ts_probe_) >= 0) {
      probe_wait_ = std::max(probe_wait_, kProbeInit);
      probe_wait_ = std::min(probe_wait_ + probe_wait_ / 2, kProbeLimit);
      ts_probe_ = current + probe_wait_;
      probe_ |= kAskSend;
    }
  } else {
    ts_probe_ = 0;
    probe_wait_ = 0;
  }
  h.sn = 0;
  h.ts = 0;
  if (probe_ & kAskSend) {
    h.cmd = kWindowAsk;
    EncodeHeader(h, {Reserve(packet, kOverhead), kOverhead});
  }
  if (probe_ & kAskTell) {
    h.cmd = kWindowTell;
    EncodeHeader(h, {Reserve(packet, kOverhead), kOverhead});
  }
  probe_ = 0;

  uint32_t cwnd = std::min(snd_wnd_, rmt_wnd_);
  if (!nocwnd_) cwnd = std::min(cwnd_, cwnd);
  // The window counts from the oldest unacknowledged segment: with snd_una_ 10 and cwnd 4, numbers
  // 10 to 13 may be in flight.
  while (Diff(snd_nxt_, snd_una_ + cwnd) < 0 && !snd_queue_.empty()) {
    Seg s = std::move(snd_queue_.front());
    snd_queue_.pop_front();
    s.h.conv = conv_;
    s.h.cmd = kPush;
    s.h.sn = snd_nxt_++;
    snd_buf_.push_back(std::move(s));
  }

  // Without fast resend the threshold is set out of practical reach.
  uint32_t resent = fastresend_ > 0 ? fastresend_ : UINT32_MAX;
  uint32_t rtomin = nodelay_ == 0 ? rx_rto_ >> 3 : 0;
  bool change = false, lost = false;
  for (auto& s : snd_buf_) {
    if (s.acked) continue;
    bool send = false;
    if (s.xmit == 0) {
      send = true;
      s.rto = rx_rto_;
      s.resendts = current + s.rto + rtomin;
    } else if (Diff(current, s.resendts) >= 0) {
      send = true;
      // In normal mode the timeout at least doubles, 300 to 600 to 1200. With nodelay it grows by
      // half the current estimate, 300 to 450 to 600.
      s.rto = std::min(s.rto + (nodelay_ == 0 ? std::max(s.rto, rx_rto_) : rx_rto_ / 2), kRtoMax);
      s.resendts = current + s.rto;
      lost = true;
    } else if (s.fastack >= resent) {
      send = true;
      s.fastack = 0;
      s.resendts = current + s.rto;
      change = true;
    }
    if (!send) continue;
    ++s.xmit;
    // Restamped on each transmission, so the echoed time measures the latest one and ParseFastack
    // can compare send times.
    s.h.ts = current;
    s.h.wnd = h.wnd;
    s.h.una = rcv_nxt_;
    s.h.len = uint32_t(s.data.Len());
    std::byte* p = Reserve(packet, kOverhead + s.data.Len());
    EncodeHeader(s.h, {p, kOverhead});
    if (!s.data.IsEmpty()) std::copy_n(s.data.Bytes().data(), s.data.Len(), p + kOverhead);
    if (s.xmit >= dead_link_) dead_ = true;
  }
  Emit(packet);

  // With 20 segments in flight and a resend threshold of 2, ssthresh_ becomes 10 and cwnd_ 12. A
  // timeout in the same flush overrides this below and restarts from one segment.
  if (change) {
    uint32_t inflight = snd_nxt_ - snd_una_;
    ssthresh_ = std::max(inflight / 2, kThreshMin);
    cwnd_ = ssthresh_ + resent;
    incr_ = cwnd_ * mss_;
  }
  if (lost) {
    ssthresh_ = std::max(cwnd / 2, kThreshMin);
    cwnd_ = 1;
    incr_ = mss_;
  }
  // With congestion control on, a window of 0 would let no data out, and so no acknowledgement
  // could ever open it.
  if (cwnd_ < 1) {
    cwnd_ = 1;
    incr_ = mss_;
  }
}

// Negative arguments leave a setting as it is. Only an nc of exactly 1 turns congestion control
// off.
void Kcp::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  if (nodelay >= 0) {
    nodelay_ = uint32_t(nodelay);
    rx_minrto_ = nodelay ? kRtoNoDelay : kRtoMin;
  }
  if (interval >= 0) interval_ = uint32_t(std::clamp(interval, 10, 5000));
  if (resend >= 0) fastresend_ = uint32_t(resend);
  if (nc >= 0) nocwnd_ = nc == 1;
}

void Kcp::SetWndSize(int snd, int rcv) {
  if (snd > 0) snd_wnd_ = uint32_t(snd);
  // The receive window never goes below 128 segments.
  if (rcv > 0) rcv_wnd_ = std::max(uint32_t(rcv), kWndRcv);
}

bool Kcp::SetMtu(int mtu) {
  // The MTU must hold the reserved bytes, a segment header and some payload; on refusal nothing
  // changes.
  if (mtu < 50 || size_t(mtu) <= reserved_ + kOverhead) return false;
  mtu_ = uint32_t(mtu);
  mss_ = uint32_t(size_t(mtu) - kOverhead - reserved_);
  return true;
}

// Only front reduces the payload size, because tail room is allocated beyond the MTU. The
// subtraction is unsigned, so front and the segment header must fit in the current MTU.
void Kcp::ReserveBytes(size_t front, size_t tail) {
  reserved_ = front;
  tail_room_ = tail;
  size_t n = front;
  mss_ = uint32_t(mtu_ - kOverhead - n);
}

}  // namespace zelk::kcp
