// The TCP machine (RFC 9293): active and passive open, in-order delivery with an
// out-of-order store, window scaling (RFC 7323), retransmission timeouts (RFC 6298), slow start
// and congestion avoidance (RFC 5681) with NewReno fast recovery (RFC 6582). Everything here
// runs under the stack's mutex.
#include <array>

#include "kernel/common/utils/random.h"
#include "kernel/tun/netstack/stack_impl.h"

namespace zelk::tun::netstack {
namespace {

constexpr uint8_t kTcpPsh = 0x08;
constexpr size_t kTcpHeader = 20;
constexpr size_t kSynOptions = 8;  // MSS, NOP, window scale
constexpr uint8_t kMaxShift = 14;
constexpr int kSynRetries = 6;
constexpr size_t kBacklog = 128;
constexpr Duration kMinRto = std::chrono::milliseconds(200);
constexpr Duration kMaxRto = std::chrono::seconds(60);
constexpr Duration kTimeWait = std::chrono::seconds(2);
constexpr Duration kOrphanFinWait = std::chrono::seconds(30);
// How long a connection with nothing in flight keeps storage it grew for a burst.
constexpr Duration kIdleRelease = std::chrono::seconds(1);

bool SeqLT(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
bool SeqLE(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }
bool SeqGT(uint32_t a, uint32_t b) { return SeqLT(b, a); }
bool SeqGE(uint32_t a, uint32_t b) { return SeqLE(b, a); }

uint32_t Load32(std::span<const std::byte> b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | static_cast<uint32_t>(b[at + 3]);
}
uint16_t Load16(std::span<const std::byte> b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint16_t>(b[at]) << 8 | static_cast<uint16_t>(b[at + 1]));
}
void Store16(std::span<std::byte> b, size_t at, uint16_t v) {
  b[at] = std::byte(v >> 8);
  b[at + 1] = std::byte(v & 0xff);
}
void Store32(std::span<std::byte> b, size_t at, uint32_t v) {
  Store16(b, at, static_cast<uint16_t>(v >> 16));
  Store16(b, at + 2, static_cast<uint16_t>(v));
}

// From the kernel's generator's per-thread block rather than an engine of each thread's own: a
// 5 KB engine in every thread's static TLS was zeroed into each thread stack of the core,
// which uses no TUN stack at all in most configurations.
uint32_t RandomIss() {
  std::array<uint8_t, 4> b{};
  utils::TakeIdBytes(b);
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
         b[3];
}

struct SynOptions {
  uint16_t mss = 536;  // RFC 9293's default when the option is absent
  std::optional<uint8_t> shift;
};

SynOptions ParseSynOptions(std::span<const std::byte> o) {
  SynOptions r;
  for (size_t i = 0; i < o.size();) {
    const auto kind = static_cast<uint8_t>(o[i]);
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= o.size()) break;
    const size_t len = static_cast<uint8_t>(o[i + 1]);
    if (len < 2 || i + len > o.size()) break;
    if (kind == 2 && len == 4) r.mss = std::max<uint16_t>(Load16(o, i + 2), 64);
    if (kind == 3 && len == 3) r.shift = std::min<uint8_t>(static_cast<uint8_t>(o[i + 2]), kMaxShift);
    i += len;
  }
  return r;
}

uint8_t ShiftFor(size_t window) {
  uint8_t s = 0;
  while (s < kMaxShift && (window >> s) > 0xffff) ++s;
  return s;
}

bool Synchronized(TcpState s) { return s != TcpState::SynSent && s != TcpState::SynReceived && s != TcpState::Closed; }
bool CanReceive(TcpState s) { return s == TcpState::Established || s == TcpState::FinWait1 || s == TcpState::FinWait2; }

}  // namespace

std::shared_ptr<Tcb> StackImpl::NewTcb() {
  auto t = std::make_shared<Tcb>(options_.sendBuffer, options_.receiveBuffer);
  t->iss = RandomIss();
  t->sndUna = t->iss;
  t->sndNxt = t->sndMax = t->iss + 1;
  t->sendSeq = t->iss + 1;
  t->rcvShift = ShiftFor(options_.receiveBuffer);
  return t;
}

uint32_t StackImpl::WindowToAdvertise(const Tcb& t) const {
  const size_t free = t.recvBuf.Free();
  const size_t cap = t.wscale ? size_t{0xffff} << t.rcvShift : 0xffff;
  return static_cast<uint32_t>(std::min(free, cap));
}

void StackImpl::SendSegment(Tcb& t, uint32_t seq, size_t len, uint8_t flags) {
  const bool v6 = t.key.localIp.v6;
  const size_t ihl = v6 ? 40 : 20;
  const bool syn = (flags & kTCPSyn) != 0;
  const size_t opts = syn ? kSynOptions : 0;
  const size_t tcpLen = kTcpHeader + opts + len;
  // A sink writes the payload from where the send queue holds it, with no copy here; the
  // device sums it then. Callers keep a segment to the pieces a packet holds (Sendable).
  std::array<SendQueue::Piece, OutPacket::kPieces> pieces;
  const bool inPlace = len > 0 && SendsInPlace() && t.sendBuf.View(seq - t.sendSeq, len, pieces) == len;
  OutPacket out{NewOutPacket(ihl + tcpLen - (inPlace ? len : 0))};
  auto b = out.head.Bytes();
  WriteIPHeader(b, kProtoTCP, tcpLen, t.key.localIp, t.key.remoteIp);
  auto seg = b.subspan(ihl);
  Store16(seg, 0, t.key.localPort);
  Store16(seg, 2, t.key.remotePort);
  Store32(seg, 4, seq);
  Store32(seg, 8, (flags & kTCPAck) ? t.rcvNxt : 0);
  seg[12] = std::byte(static_cast<uint8_t>(((kTcpHeader + opts) / 4) << 4));
  seg[13] = std::byte(flags);
  uint32_t wnd = WindowToAdvertise(t);
  uint16_t field;
  if (syn) {
    wnd = std::min<uint32_t>(wnd, 0xffff);
    field = static_cast<uint16_t>(wnd);
  } else {
    field = static_cast<uint16_t>(wnd >> (t.wscale ? t.rcvShift : 0));
    wnd = static_cast<uint32_t>(field) << (t.wscale ? t.rcvShift : 0);
  }
  Store16(seg, 14, field);
  Store16(seg, 16, 0);
  Store16(seg, 18, 0);
  if (syn) {
    const size_t ipTcp = ihl + kTcpHeader;
    seg[20] = std::byte{2};
    seg[21] = std::byte{4};
    Store16(seg, 22, static_cast<uint16_t>(options_.mtu - ipTcp));
    seg[24] = std::byte{1};
    seg[25] = std::byte{3};
    seg[26] = std::byte{3};
    seg[27] = std::byte{t.rcvShift};
  }
  if (inPlace) {
    for (size_t i = 0; i < pieces.size(); ++i) {
      out.payload[i] = pieces[i].bytes;
      out.storage[i] = std::move(pieces[i].owner);
    }
  } else if (len > 0) {
    t.sendBuf.Peek(seq - t.sendSeq, seg.subspan(kTcpHeader + opts, len));
  }
  const uint32_t pseudo = PseudoHeaderSum(t.key.localIp, t.key.remoteIp, kProtoTCP, tcpLen);
  if (flags & kTCPAck) {
    t.ackPending = false;
    t.advertised = wnd;
  }
  if (!options_.segmentOffload) {
    Store16(seg, 16, static_cast<uint16_t>(~Fold(Sum(seg, pseudo))));
    Emit(std::move(out));
    return;
  }
  // The device sums the segment (and cuts a super-packet at the MSS): no pass over the payload here.
  Store16(seg, 16, Fold(pseudo));
  VnetHeader h;
  h.flags = VnetHeader::kNeedsChecksum;
  h.csumStart = static_cast<uint16_t>(ihl);
  h.csumOffset = 16;
  if (len > t.mss) {
    h.gsoType = v6 ? kGsoTCPv6 : kGsoTCPv4;
    h.gsoSize = t.mss;
    h.hdrLen = static_cast<uint16_t>(ihl + kTcpHeader + opts);
  }
  Emit(std::move(out), &h);
}

namespace {
// What a retransmission from sndUna may carry ends where the data sent so far ends: bytes
// never sent are the window's and the congestion window's to let go, and a peer that took
// them would acknowledge past sndMax, which is refused.
uint32_t SentDataEnd(const Tcb& t) {
  const uint32_t dataEnd = t.sendSeq + static_cast<uint32_t>(t.sendBuf.Size());
  return SeqLT(t.sndMax, dataEnd) ? t.sndMax : dataEnd;
}
}  // namespace

uint32_t StackImpl::Sendable(const Tcb& t, uint32_t seq, uint32_t n) const {
  if (!SendsInPlace()) return n;
  return static_cast<uint32_t>(t.sendBuf.Reach(seq - t.sendSeq, n, OutPacket::kPieces));
}

size_t StackImpl::WriterLowWater(const Tcb& t) { return std::min<size_t>(t.sendBuf.Capacity() / 4, 64 * 1024); }

// The MTU is kMinMTU at least, which leaves any segment room.
uint16_t StackImpl::SegmentSize(const Tcb& t) const {
  const size_t headers = t.key.localIp.v6 ? 60 : 40;
  return static_cast<uint16_t>(std::min<size_t>(t.peerMss, options_.mtu - headers));
}

size_t StackImpl::MaxSegment(const Tcb& t) const {
  if (!options_.segmentOffload) return t.mss;
  // A super-packet's IP length fits 16 bits (IPv6: its payload length); whole MSS segments.
  const size_t room = 0xffff - kTcpHeader - (t.key.localIp.v6 ? 0 : 20);
  return std::max<size_t>(room / t.mss * t.mss, t.mss);
}

void StackImpl::SendReset(const IP& src, uint16_t srcPort, const IP& dst, uint16_t dstPort, uint32_t seq, uint32_t ack,
                          bool withAck) {
  Tcb t(1, 1);
  t.key = {src, srcPort, dst, dstPort};
  t.rcvNxt = ack;
  t.sendSeq = seq;
  SendSegment(t, seq, 0, static_cast<uint8_t>(kTCPRst | (withAck ? kTCPAck : 0)));
}

// The estimate doubled for each timeout in a row (RFC 6298 5.5). The estimate itself is kept:
// once an ACK takes new data the backoff is over, and the next loss waits for the estimate
// again, not for what a window was probed for or an earlier loss backed off to.
Duration RetransmitAfter(const Tcb& t) {
  Duration d = t.rto;
  for (int i = 0; i < t.backoffs && d < kMaxRto; ++i) d *= 2;
  return std::min(d, kMaxRto);
}

void StackImpl::ArmTimer(const std::shared_ptr<Tcb>& t, Duration d) {
  t->timer.Stop();
  t->timerArmed = true;
  t->idleArmed = false;
  std::weak_ptr<StackImpl> ws = weak_from_this();
  std::weak_ptr<Tcb> wt = t;
  t->timer = AfterFunc(d, [ws, wt] {
    auto s = ws.lock();
    auto tcb = wt.lock();
    if (!s || !tcb) return;
    SendingLock l(*s);
    if (s->closed_) return;
    s->OnTimer(tcb);
  });
}

void StackImpl::ArmIdle(const std::shared_ptr<Tcb>& t) {
  if (t->state == TcpState::Closed || t->timerArmed || t->sndUna != t->sndMax || !t->recvBuf.Grown()) return;
  ArmTimer(t, kIdleRelease);
  t->idleArmed = true;
}

void StackImpl::Remove(Tcb& t) {
  t.timer.Stop();
  t.timerArmed = false;
  t.state = TcpState::Closed;
  auto it = tcbs_.find(t.key);
  if (it != tcbs_.end() && it->second.get() == &t) tcbs_.erase(it);
  t.readers.WakeAll();
  t.writers.WakeAll();
  t.connecting.WakeAll();
}

void StackImpl::Fail(Tcb& t, Error e) {
  if (!t.failure) t.failure = std::move(e);
  Remove(t);
}

void StackImpl::OnTimer(const std::shared_ptr<Tcb>& tp) {
  Tcb& t = *tp;
  t.timerArmed = false;
  if (t.state == TcpState::Closed) return;
  if (t.state == TcpState::TimeWait || (t.state == TcpState::FinWait2 && t.appClosed)) {
    Remove(t);
    return;
  }
  if (t.sndUna == t.sndMax) {
    t.recvBuf.ReleaseIfEmpty();
    return;
  }
  ++t.backoffs;
  ++t.unanswered;
  const bool opening = t.state == TcpState::SynSent || t.state == TcpState::SynReceived;
  // A connection the core has closed has nobody waiting on it: answered probes do not keep it,
  // or a peer that holds its window shut would pin it and its send queue for ever.
  const bool orphanSpent = t.appClosed && t.backoffs > kDataRetries;
  if (t.unanswered > (opening ? kSynRetries : kDataRetries) || orphanSpent) {
    Fail(t, Error(t.state == TcpState::SynSent ? "connect: connection timed out" : "connection timed out",
                  ErrorKind::kTimeout));
    return;
  }
  ++counters_.retransmits;
  t.timing = false;
  if (opening) {
    SendSegment(t, t.iss, 0, t.state == TcpState::SynSent ? kTCPSyn : static_cast<uint8_t>(kTCPSyn | kTCPAck));
  } else {
    const uint32_t flight = t.sndMax - t.sndUna;
    t.ssthresh = std::max<uint32_t>(flight / 2, 2u * t.mss);
    t.cwnd = t.mss;
    t.recovery = false;
    t.dupAcks = 0;
    t.sndNxt = t.sndUna;  // go back to the first unacknowledged byte
    Output(t);
  }
  if (!t.timerArmed) ArmTimer(tp, RetransmitAfter(t));
}

void StackImpl::Output(Tcb& t) {
  if (!Synchronized(t.state)) return;
  for (;;) {
    const uint32_t dataEnd = t.sendSeq + static_cast<uint32_t>(t.sendBuf.Size());
    if (SeqLT(t.sndNxt, dataEnd)) {
      const uint32_t flight = t.sndNxt - t.sndUna;
      const uint32_t wnd = std::min(t.sndWnd, t.cwnd);
      uint32_t room = wnd > flight ? wnd - flight : 0;
      // A zero window is probed with one byte, retransmitted by the timer until it opens.
      if (room == 0 && t.sndWnd == 0 && flight == 0) room = 1;
      if (room == 0) break;
      const uint32_t most = static_cast<uint32_t>(MaxSegment(t));
      uint32_t n = std::min({dataEnd - t.sndNxt, room, most});
      // With a super-packet's worth in flight its ACK is on the way: a shorter segment (the
      // tail of what was written, or what a window update opened) waits for it or for more
      // writes, so that the device and its reader get one write per super-packet, not one per
      // piece the application wrote.
      if (options_.segmentOffload && n < most && flight >= most && !t.finQueued) break;
      n = Sendable(t, t.sndNxt, n);
      const bool last = t.sndNxt + n == dataEnd;
      SendSegment(t, t.sndNxt, n, static_cast<uint8_t>(kTCPAck | (last ? kTcpPsh : 0)));
      if (!t.timing && t.sndNxt == t.sndMax) {
        t.timing = true;
        t.timedSeq = t.sndNxt;
        t.timedAt = Clock::now();
      }
      if (t.sndNxt != t.sndMax) ++counters_.retransmits;
      t.sndNxt += n;
      if (SeqGT(t.sndNxt, t.sndMax)) t.sndMax = t.sndNxt;
      continue;
    }
    if (t.finQueued && t.sndNxt == dataEnd) {
      SendSegment(t, t.sndNxt, 0, static_cast<uint8_t>(kTCPFin | kTCPAck));
      ++t.sndNxt;
      if (SeqGT(t.sndNxt, t.sndMax)) t.sndMax = t.sndNxt;
      if (t.state == TcpState::Established) t.state = TcpState::FinWait1;
      if (t.state == TcpState::CloseWait) t.state = TcpState::LastAck;
    }
    break;
  }
  if (t.sndUna != t.sndMax && (!t.timerArmed || t.idleArmed)) {
    auto it = tcbs_.find(t.key);
    if (it != tcbs_.end()) ArmTimer(it->second, RetransmitAfter(t));
  }
}

void StackImpl::AfterRead(Tcb& t) {
  if (!Synchronized(t.state) || t.rcvFin) return;
  const uint32_t wnd = WindowToAdvertise(t);
  if (wnd >= t.advertised + 2u * t.mss || (t.advertised < t.mss && wnd >= t.mss)) SendAck(t);
}

void StackImpl::TcpInput(const Packet& p) {
  auto tcp = std::span<const std::byte>(p.bytes).subspan(p.l4);
  const size_t off = static_cast<size_t>(static_cast<uint8_t>(tcp[12]) >> 4) * 4;
  Segment s;
  s.seq = Load32(tcp, 4);
  s.ack = Load32(tcp, 8);
  s.flags = p.tcpFlags;
  s.wnd = Load16(tcp, 14);
  s.options = tcp.subspan(kTcpHeader, off - kTcpHeader);
  s.payload = std::span<const std::byte>(p.bytes).subspan(p.payload);
  const FlowKey key{p.dst, p.dstPort, p.src, p.srcPort};
  auto it = tcbs_.find(key);
  if (it != tcbs_.end()) {
    auto t = it->second;  // the segment may remove it from the table
    SegmentArrives(t, s);
    return;
  }
  if (s.flags & kTCPRst) return;
  if ((s.flags & kTCPSyn) && !(s.flags & kTCPAck)) {
    auto ls = listeners_.find(p.dstPort);
    if (ls == listeners_.end() && options_.anyAddress) ls = listeners_.find(0);
    if (ls != listeners_.end()) {
      if (auto listener = ls->second.lock()) {
        PassiveOpen(p, s, listener);
        return;
      }
    }
  }
  ++counters_.dropped;
  if (s.flags & kTCPAck) {
    SendReset(p.dst, p.dstPort, p.src, p.srcPort, s.ack, 0, false);
  } else {
    const uint32_t len =
        static_cast<uint32_t>(s.payload.size()) + ((s.flags & kTCPSyn) ? 1 : 0) + ((s.flags & kTCPFin) ? 1 : 0);
    SendReset(p.dst, p.dstPort, p.src, p.srcPort, 0, s.seq + len, true);
  }
}

void StackImpl::PassiveOpen(const Packet& p, const Segment& s, const std::shared_ptr<ListenerImpl>& ls) {
  size_t pending = ls->ready.size();
  for (const auto& [k, t] : tcbs_)
    if (t->state == TcpState::SynReceived && t->listener.lock() == ls) ++pending;
  if (ls->closed || pending >= kBacklog) return;
  auto t = NewTcb();
  t->key = {p.dst, p.dstPort, p.src, p.srcPort};
  t->state = TcpState::SynReceived;
  t->listener = ls;
  t->irs = s.seq;
  t->rcvNxt = s.seq + 1;
  const auto o = ParseSynOptions(s.options);
  t->peerMss = o.mss;
  t->mss = SegmentSize(*t);
  t->wscale = o.shift.has_value();
  t->sndShift = o.shift.value_or(0);
  if (!t->wscale) t->rcvShift = 0;
  t->sndWnd = s.wnd;
  tcbs_[t->key] = t;
  SendSegment(*t, t->iss, 0, static_cast<uint8_t>(kTCPSyn | kTCPAck));
  ArmTimer(t, RetransmitAfter(*t));
}

void StackImpl::SegmentArrives(const std::shared_ptr<Tcb>& tp, const Segment& s) {
  Tcb& t = *tp;
  const bool ack = (s.flags & kTCPAck) != 0;
  if (t.state == TcpState::SynSent) {
    if (ack && s.ack != t.iss + 1) {
      if (!(s.flags & kTCPRst))
        SendReset(t.key.localIp, t.key.localPort, t.key.remoteIp, t.key.remotePort, s.ack, 0, false);
      return;
    }
    if (s.flags & kTCPRst) {
      if (ack) Fail(t, Error("connect: connection refused", ErrorKind::kClosed));
      return;
    }
    if (!(s.flags & kTCPSyn) || !ack) return;
    t.irs = s.seq;
    t.rcvNxt = s.seq + 1;
    const auto o = ParseSynOptions(s.options);
    t.peerMss = o.mss;
    t.mss = SegmentSize(t);
    t.wscale = o.shift.has_value();
    t.sndShift = o.shift.value_or(0);
    if (!t.wscale) t.rcvShift = 0;
    t.sndUna = s.ack;
    t.sndWnd = s.wnd;  // never scaled in a SYN
    t.cwnd = 10u * t.mss;
    t.state = TcpState::Established;
    t.backoffs = 0;
    t.unanswered = 0;
    t.timer.Stop();
    t.timerArmed = false;
    SendAck(t);
    t.connecting.WakeAll();
    return;
  }

  // Acceptability (RFC 9293 3.10.7.4): some of the segment must fall into the window.
  const uint32_t segLen =
      static_cast<uint32_t>(s.payload.size()) + ((s.flags & kTCPSyn) ? 1 : 0) + ((s.flags & kTCPFin) ? 1 : 0);
  const uint32_t rwnd = std::max<uint32_t>(WindowToAdvertise(t), 1);
  const bool inWindow =
      SeqGE(s.seq, t.rcvNxt) ? SeqLT(s.seq, t.rcvNxt + rwnd) : segLen > 0 && SeqGT(s.seq + segLen, t.rcvNxt);
  if (!inWindow && !(segLen == 0 && s.seq == t.rcvNxt)) {
    if (!(s.flags & kTCPRst)) {
      t.ackPending = true;
      acks_due_.push_back(tp);
    }
    return;
  }
  if (s.flags & kTCPRst) {
    // Once both FINs are in (CLOSING, LAST-ACK, TIME-WAIT), a reset only ends the connection
    // (RFC 9293 3.10.7.4): the peer that has gone answers a late copy of our last ACK with one,
    // and the stream its FIN ended must still read to that clean end.
    const bool bothClosed =
        t.state == TcpState::Closing || t.state == TcpState::LastAck || t.state == TcpState::TimeWait;
    if (t.state == TcpState::SynReceived || bothClosed) {
      Remove(t);
    } else {
      Fail(t, Error("connection reset by peer", ErrorKind::kClosed));
    }
    return;
  }
  if (s.flags & kTCPSyn) {
    // A retransmitted SYN of a passive open lost our SYN-ACK; any other SYN is answered with
    // an ACK (RFC 5961's challenge).
    if (t.state == TcpState::SynReceived) {
      SendSegment(t, t.iss, 0, static_cast<uint8_t>(kTCPSyn | kTCPAck));
    } else {
      t.ackPending = true;
      acks_due_.push_back(tp);
    }
    return;
  }
  if (!ack) return;

  if (t.state == TcpState::SynReceived) {
    if (s.ack != t.iss + 1) {
      SendReset(t.key.localIp, t.key.localPort, t.key.remoteIp, t.key.remotePort, s.ack, 0, false);
      return;
    }
    auto ls = t.listener.lock();
    if (!ls || ls->closed) {
      Remove(t);
      return;
    }
    t.state = TcpState::Established;
    t.sndUna = s.ack;
    t.cwnd = 10u * t.mss;
    t.backoffs = 0;
    t.unanswered = 0;
    t.timer.Stop();
    t.timerArmed = false;
    t.listener.reset();
    ls->ready.push_back(tp);
    ls->waiters.WakeAll();
  }

  // ACK of what we sent.
  if (SeqGT(s.ack, t.sndMax)) {
    t.ackPending = true;
    acks_due_.push_back(tp);
    return;
  }
  const uint32_t scaled = static_cast<uint32_t>(s.wnd) << t.sndShift;
  if (SeqGT(s.ack, t.sndUna)) {
    const uint32_t acked = s.ack - t.sndUna;
    const size_t consumed = std::min<size_t>(acked, t.sendBuf.Size());
    t.sendBuf.Consume(consumed);
    t.sendSeq += static_cast<uint32_t>(consumed);
    t.sndUna = s.ack;
    if (SeqLT(t.sndNxt, s.ack)) t.sndNxt = s.ack;
    if (t.timing && SeqGT(s.ack, t.timedSeq)) {
      const Duration r = Clock::now() - t.timedAt;
      if (!t.rttValid) {
        t.srtt = r;
        t.rttvar = r / 2;
        t.rttValid = true;
      } else {
        const Duration diff = t.srtt > r ? t.srtt - r : r - t.srtt;
        t.rttvar = (3 * t.rttvar + diff) / 4;
        t.srtt = (7 * t.srtt + r) / 8;
      }
      t.rto = std::clamp(t.srtt + std::max<Duration>(std::chrono::milliseconds(10), 4 * t.rttvar), kMinRto, kMaxRto);
      t.timing = false;
    }
    t.backoffs = 0;
    t.unanswered = 0;
    if (t.recovery) {
      if (SeqGE(s.ack, t.recover)) {
        t.recovery = false;
        t.cwnd = t.ssthresh;
      } else {
        // A partial ACK: the next hole is lost too.
        const uint32_t n = Sendable(t, t.sndUna, std::min<uint32_t>(t.mss, SentDataEnd(t) - t.sndUna));
        if (n > 0) {
          SendSegment(t, t.sndUna, n, kTCPAck);
          ++counters_.retransmits;
        }
        t.cwnd = t.cwnd > acked ? t.cwnd - acked + t.mss : t.mss;
      }
    } else {
      // RFC 3465's byte counting, up to one segment per ACK: with segmentation offload an ACK
      // covers a whole super-packet, and the window must grow by what that carried.
      const uint32_t counted = std::min<uint32_t>(acked, static_cast<uint32_t>(MaxSegment(t)));
      if (t.cwnd < t.ssthresh) {
        t.cwnd += counted;
      } else {
        const uint64_t grown = uint64_t{t.mss} * std::max<uint32_t>(counted, t.mss) / t.cwnd;
        t.cwnd += std::max<uint32_t>(1, static_cast<uint32_t>(grown));
      }
    }
    t.dupAcks = 0;
    t.sndWnd = scaled;
    if (t.sndUna == t.sndMax) {
      t.timer.Stop();
      t.timerArmed = false;
      ArmIdle(tp);
    } else {
      ArmTimer(tp, RetransmitAfter(t));
    }
    // A writer waits for room for what it writes (a whole buffer, up to 64 KiB): woken on
    // every ACK it would take a turn per segment acknowledged, so it waits for a part of the
    // queue worth filling.
    if (!t.writers.Empty() && t.sendBuf.Free() >= WriterLowWater(t)) {
      ++counters_.writerWakes;
      t.writers.WakeAll();
    }
    if (t.resetQueued && t.sendBuf.Empty() && t.sndUna == t.sndMax) {
      SendReset(t.key.localIp, t.key.localPort, t.key.remoteIp, t.key.remotePort, t.sndNxt, t.rcvNxt, true);
      Remove(t);
      return;
    }
    const bool finAcked = t.finQueued && t.sendBuf.Empty() && t.sndUna == t.sendSeq + 1;
    if (finAcked) {
      switch (t.state) {
        case TcpState::FinWait1:
          t.state = TcpState::FinWait2;
          if (t.appClosed) ArmTimer(tp, kOrphanFinWait);
          break;
        case TcpState::Closing:
          t.state = TcpState::TimeWait;
          ArmTimer(tp, kTimeWait);
          break;
        case TcpState::LastAck:
          Remove(t);
          return;
        default:
          break;
      }
    }
  } else if (s.ack == t.sndUna) {
    // The answers to the probes of a closed window repeat their acknowledgement by design:
    // they tell of no loss.
    const bool duplicate =
        s.payload.empty() && !(s.flags & kTCPFin) && scaled == t.sndWnd && scaled > 0 && t.sndMax != t.sndUna;
    if (duplicate) {
      ++t.dupAcks;
      if (t.dupAcks == 3 && !t.recovery) {
        const uint32_t flight = t.sndMax - t.sndUna;
        t.recovery = true;
        t.recover = t.sndMax;
        t.ssthresh = std::max<uint32_t>(flight / 2, 2u * t.mss);
        const uint32_t n = Sendable(t, t.sndUna, std::min<uint32_t>(t.mss, SentDataEnd(t) - t.sndUna));
        if (n > 0) {
          SendSegment(t, t.sndUna, n, kTCPAck);
          ++counters_.retransmits;
        }
        t.timing = false;
        t.cwnd = t.ssthresh + 3u * t.mss;
      } else if (t.recovery) {
        t.cwnd += t.mss;
      }
    }
    // A window that opens after a probe the receiver could not take: the probe's byte goes
    // again at the head of what is sent now, else the receiver holds all of it behind a
    // one-byte hole that only the (backed-off) timer fills when no three ACKs come back
    // without data, as when the receiver's answers carry data of their own.
    if (scaled > 0 && ProbeOutstanding(t)) t.sndNxt = t.sndUna;
    // An answer to a probe: the peer is there, only not reading. The probes go on backing off,
    // but the connection stays as long as they are answered (RFC 9293 3.8.6.1).
    if (ProbeOutstanding(t)) t.unanswered = 0;
    t.sndWnd = scaled;
  }

  // Data and FIN.
  bool fin = (s.flags & kTCPFin) != 0;
  if (CanReceive(t.state) && !t.rcvFin) {
    uint32_t seq = s.seq;
    auto data = s.payload;
    if (SeqLT(seq, t.rcvNxt)) {
      const uint32_t skip = t.rcvNxt - seq;
      if (skip >= data.size()) {
        if (skip > data.size()) fin = false;  // a FIN we took already
        data = {};
      } else {
        data = data.subspan(skip);
      }
      seq = t.rcvNxt;
    }
    if (!data.empty() || !s.payload.empty()) {
      t.ackPending = true;
      acks_due_.push_back(tp);
    }
    if (!data.empty() && seq == t.rcvNxt) {
      size_t n;
      if (t.appClosed) {
        n = data.size();  // nobody reads any more: take and drop
      } else {
        n = t.recvBuf.Push(data);
      }
      t.rcvNxt += static_cast<uint32_t>(n);
      if (n < data.size()) fin = false;
      // What was waiting behind the hole.
      while (!t.outOfOrder.empty()) {
        auto first = t.outOfOrder.begin();
        if (SeqGT(first->first, t.rcvNxt)) break;
        const uint32_t skip = t.rcvNxt - first->first;
        if (skip < first->second.size()) {
          auto rest = std::span<const std::byte>(first->second).subspan(skip);
          const size_t k = t.appClosed ? rest.size() : t.recvBuf.Push(rest);
          t.rcvNxt += static_cast<uint32_t>(k);
          if (k < rest.size()) break;
        }
        t.outOfOrderBytes -= first->second.size();
        t.outOfOrder.erase(first);
      }
      if (!t.outOfOrder.empty()) fin = false;
      t.readers.WakeAll();
    } else if (!data.empty()) {
      // Ahead of a hole: kept while it fits the window, and answered at once so the sender
      // sees duplicate ACKs. Overlapping segments are each kept whole, so all of them together
      // are held to the window too: else segments one byte apart would hold it many times over.
      fin = false;
      const uint32_t window = WindowToAdvertise(t);
      const uint32_t limit = t.rcvNxt + window;
      if (SeqLT(seq, limit)) {
        const size_t fits = std::min<size_t>(data.size(), limit - seq);
        auto slot = t.outOfOrder.find(seq);
        const size_t had = slot == t.outOfOrder.end() ? 0 : slot->second.size();
        if (had < fits && t.outOfOrderBytes + (fits - had) <= window) {
          if (slot == t.outOfOrder.end()) slot = t.outOfOrder.emplace(seq, std::vector<std::byte>{}).first;
          t.outOfOrderBytes += fits - had;
          slot->second.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(fits));
        }
      }
      SendAck(t);
    }
    if (fin && seq + static_cast<uint32_t>(data.size()) == t.rcvNxt) {
      ++t.rcvNxt;
      t.rcvFin = true;
      t.ackPending = true;
      acks_due_.push_back(tp);
      t.readers.WakeAll();
      switch (t.state) {
        case TcpState::Established:
          t.state = TcpState::CloseWait;
          break;
        case TcpState::FinWait1:
          t.state = TcpState::Closing;
          break;
        case TcpState::FinWait2:
          t.state = TcpState::TimeWait;
          ArmTimer(tp, kTimeWait);
          break;
        default:
          break;
      }
    }
  } else if (fin && t.state == TcpState::TimeWait) {
    t.ackPending = true;  // our last ACK was lost
    acks_due_.push_back(tp);
  }
  Output(t);
}

}  // namespace zelk::tun::netstack
