#include "kernel/transport/mkcp/conn.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace zelk::mkcp {
namespace {

// a is at or after b in wrap-around order.
bool AtOrAfter(uint32_t a, uint32_t b) { return uint32_t(a - b) < 0x7FFFFFFF; }

constexpr uint32_t kSilentPeer = 30000;      // no datagram for this long: drain
constexpr uint32_t kPeerClosingLimit = 4000;  // peer closed: close ourselves after this
constexpr uint32_t kDrainingLimit = 15000;    // queued data still unacknowledged: give up
constexpr uint32_t kClosingLimit = 8000;      // close commands without an answer: terminate
constexpr uint32_t kPingInterval = 3000;
constexpr uint32_t kPeerRTOInterval = 3000;
constexpr int kWriteAttempts = 5;
constexpr auto kWriteRetry = std::chrono::milliseconds(100);

netio::Task<int> WaitWithDeadline(std::shared_ptr<notify::Waker> w, std::shared_ptr<notify::Signal> deadline) {
  deadline->Subscribe(w, 1);
  int index = co_await w->Wait();
  deadline->Unsubscribe(w.get());
  co_return index;
}

netio::Task<void> SleepFor(Duration d) {
  auto w = notify::Waker::Make();
  auto timer = AfterFunc(d, [w] { w->Wake(0); });
  co_await w->Wait();
  timer.Stop();
}

size_t SegmentSize(const Config& cfg, const PacketWriter& writer) {
  const auto mss = int64_t(cfg.EffectiveMTU()) - int64_t(writer.Overhead()) - int64_t(DataSegment::kFixedSize);
  return size_t(std::max<int64_t>(mss, 576));
}

}  // namespace

Conn::Conn(netio::Addr local, netio::Addr remote, uint16_t conv,
           std::unique_ptr<PacketWriter> writer, Config cfg)
    : cfg_(std::move(cfg)),
      tti_(cfg_.EffectiveTTI()),
      uplinkWindow_(cfg_.UplinkWindow()),
      downlinkWindow_(cfg_.DownlinkWindow()),
      sendQueueLimit_(cfg_.SendQueueLimit()),
      writer_(std::move(writer)),
      localAddr_(std::move(local)),
      remoteAddr_(std::move(remote)),
      conv_(conv),
      created_(Clock::now()),
      mss_(SegmentSize(cfg_, *writer_)),
      maxBody_(size_t(
          std::max<int64_t>(int64_t(cfg_.EffectiveMTU()) - int64_t(writer_->Overhead()), 0))),
      rtt_(tti_),
      recvEdge_(downlinkWindow_),
      controlWindow_(uplinkWindow_) {}

Conn::~Conn() = default;

std::shared_ptr<Conn> Conn::New(boost::asio::any_io_executor ex, netio::Addr local, netio::Addr remote, uint16_t conv,
                                std::unique_ptr<PacketWriter> writer, Config cfg) {
  std::shared_ptr<Conn> c(new Conn(std::move(local), std::move(remote), conv, std::move(writer), std::move(cfg)));
  boost::asio::co_spawn(ex, FlushLoop(c), boost::asio::detached);
  return c;
}

uint32_t Conn::Now() const {
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - created_).count());
}

ConnState Conn::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

uint32_t Conn::RTO() const {
  std::lock_guard lock(mu_);
  return rtt_.rto;
}

void Conn::WakeFlush() {
  std::lock_guard lock(mu_);
  if (flushWaiter_) {
    flushWaiter_->Wake(0);
    flushWaiter_.reset();
  } else {
    flushPending_ = true;
  }
}

netio::Task<void> Conn::FlushLoop(std::shared_ptr<Conn> self) {
  const auto tti = std::chrono::milliseconds(self->tti_);
  auto next = Clock::now() + tti;
  for (;;) {
    auto w = notify::Waker::Make();
    bool wait = false;
    {
      std::lock_guard lock(self->mu_);
      if (self->terminated_) break;
      wait = !self->flushPending_;
      self->flushPending_ = false;
      if (wait) self->flushWaiter_ = w;
    }
    if (wait) {
      auto timer = AfterFuncAt(next, [w] { w->Wake(1); });
      int index = co_await w->Wait();
      timer.Stop();
      {
        std::lock_guard lock(self->mu_);
        if (self->flushWaiter_ == w) self->flushWaiter_.reset();
      }
      if (index == notify::kCanceled) break;
      if (index == 1) {
        next += tti;
        if (auto now = Clock::now(); next <= now) next = now + tti;
      }
    }
    co_await self->Flush();
  }
}

void Conn::SetStateLocked(ConnState s) {
  if (state_ == s) return;
  state_ = s;
  stateBegin_ = Now();
  switch (s) {
    case ConnState::kDraining:
      readers_.WakeAll();
      writers_.WakeAll();
      break;
    case ConnState::kPeerDraining:
      sendWindow_.clear();
      writers_.WakeAll();
      break;
    case ConnState::kClosing:
    case ConnState::kPeerClosing:
    case ConnState::kClosed:
      sendWindow_.clear();
      readers_.WakeAll();
      writers_.WakeAll();
      break;
    case ConnState::kOpen:
      break;
  }
}

netio::Task<Result<size_t>> Conn::Read(std::span<std::byte> p) {
  if (p.empty()) co_return size_t{0};
  for (;;) {
    auto w = notify::Waker::Make();
    auto deadline = readDeadline_.Wait();
    {
      std::unique_lock lock(mu_);
      if (readBytes_ > 0) {
        size_t n = 0;
        while (n < p.size() && !readBuf_.empty()) {
          n += readBuf_.front().Read(p.subspan(n));
          if (readBuf_.front().IsEmpty()) readBuf_.pop_front();
        }
        readBytes_ -= n;
        lock.unlock();
        WakeFlush();
        co_return n;
      }
      if (state_ == ConnState::kDraining || state_ == ConnState::kClosing || state_ == ConnState::kClosed)
        co_return Fail(ErrEOF());
      if (deadline->Closed()) co_return Fail(ErrTimeout());
      readers_.Add(w, 0);
    }
    int index = co_await WaitWithDeadline(w, deadline);
    {
      std::lock_guard lock(mu_);
      readers_.Remove(w.get());
    }
    if (index == notify::kCanceled) co_return Fail(ErrNetClosing());
  }
}

netio::Task<Result<size_t>> Conn::Write(std::span<const std::byte> p) {
  size_t queued = 0;
  while (queued < p.size()) {
    const size_t n = std::min(mss_, p.size() - queued);
    for (;;) {
      auto w = notify::Waker::Make();
      auto deadline = writeDeadline_.Wait();
      {
        std::lock_guard lock(mu_);
        if (state_ != ConnState::kOpen) co_return Fail(ErrClosedPipe());
        if (sendWindow_.size() <= sendQueueLimit_) {
          DataSegment d;
          d.number = sendNext_++;
          d.payload = buf::Buffer::New(n);
          d.payload.Write(p.subspan(queued, n));
          sendWindow_.push_back(std::move(d));
          writers_.WakeAll();
          break;
        }
        if (deadline->Closed()) co_return Fail(ErrTimeout());
        writers_.Add(w, 0);
      }
      int index = co_await WaitWithDeadline(w, deadline);
      {
        std::lock_guard lock(mu_);
        writers_.Remove(w.get());
      }
      if (index == notify::kCanceled) co_return Fail(ErrNetClosing());
    }
    queued += n;
    WakeFlush();
  }
  co_return p.size();
}

Result<void> Conn::Close() {
  bool terminate = false;
  {
    std::lock_guard lock(mu_);
    switch (state_) {
      case ConnState::kOpen:
        SetStateLocked(ConnState::kDraining);
        break;
      case ConnState::kPeerDraining:
        SetStateLocked(ConnState::kClosing);
        break;
      case ConnState::kPeerClosing:
        SetStateLocked(ConnState::kClosed);
        terminate = true;
        break;
      default:
        return Fail(ErrNetClosing());
    }
  }
  if (terminate) Terminate();
  WakeFlush();
  return {};
}

Result<void> Conn::SetDeadlineOf(deadline::PipeDeadline& d, notify::WaitList& waiters, TimePoint t) {
  std::lock_guard lock(mu_);
  if (state_ != ConnState::kOpen) return Fail(ErrNetClosing());
  d.Set(t);
  // Waiting calls take the new deadline's signal.
  waiters.WakeAll();
  return {};
}

Result<void> Conn::SetReadDeadline(TimePoint t) { return SetDeadlineOf(readDeadline_, readers_, t); }

Result<void> Conn::SetWriteDeadline(TimePoint t) { return SetDeadlineOf(writeDeadline_, writers_, t); }

Result<void> Conn::SetDeadline(TimePoint t) {
  (void)SetReadDeadline(t);
  return SetWriteDeadline(t);
}

void Conn::Terminate() {
  {
    std::lock_guard lock(mu_);
    if (terminated_) return;
    terminated_ = true;
    SetStateLocked(ConnState::kClosed);
    readers_.WakeAll();
    writers_.WakeAll();
    if (flushWaiter_) {
      flushWaiter_->Wake(0);
      flushWaiter_.reset();
    }
  }
  writer_->transport().Close();
}

void Conn::HandleOptionLocked(uint8_t option) {
  if ((option & kOptionDraining) == 0) return;
  if (state_ == ConnState::kOpen) {
    SetStateLocked(ConnState::kPeerDraining);
  } else if (state_ == ConnState::kDraining) {
    SetStateLocked(ConnState::kClosing);
  }
}

void Conn::UpdateFirstUnackedLocked() {
  const uint32_t first = sendWindow_.empty() ? sendNext_ : sendWindow_.front().number;
  if (first != firstUnacked_) {
    firstUnacked_ = first;
    firstUnackedWasUpdated_ = true;
  }
}

void Conn::ProcessReceivingNextLocked(uint32_t n) {
  const size_t removed = std::erase_if(sendWindow_, [n](const DataSegment& d) { return d.number < n; });
  UpdateFirstUnackedLocked();
  if (removed > 0) writers_.WakeAll();
}

bool Conn::ProcessAckLocked(uint32_t n) {
  if (!AtOrAfter(n, firstUnacked_) || AtOrAfter(n, sendNext_) || sendWindow_.empty()) return false;
  // The window is in number order: offsets from its first number grow along it.
  const uint32_t base = sendWindow_.front().number;
  auto it = std::lower_bound(sendWindow_.begin(), sendWindow_.end(), uint32_t(n - base),
                             [base](const DataSegment& d, uint32_t offset) { return uint32_t(d.number - base) < offset; });
  if (it == sendWindow_.end() || it->number != n) return false;
  if (totalInFlightSize_ > 0) --totalInFlightSize_;
  sendWindow_.erase(it);
  UpdateFirstUnackedLocked();
  writers_.WakeAll();
  return true;
}

void Conn::InputAckLocked(const AckSegment& a, uint32_t now) {
  if (a.receivingWindow > remoteRecvWin_) remoteRecvWin_ = a.receivingWindow;
  ProcessReceivingNextLocked(a.receivingNext);
  uint32_t largest = 0;
  bool largestFound = false;
  for (uint32_t n : a.numbers) {
    const bool found = ProcessAckLocked(n);
    if (n > largest) {
      largest = n;
      largestFound = found;
    }
  }
  if (!largestFound) return;
  if (const uint32_t nudge = rtt_.rto / 3; nudge > 0) {
    for (auto& d : sendWindow_) {
      if (AtOrAfter(d.number, largest)) break;
      if (d.transmit > 0 && d.timeout > nudge) d.timeout -= nudge;
    }
  }
  if (const uint32_t sample = now - a.timestamp; sample < 10000 && rtt_.Update(sample)) rtoUpdated_ = now;
}

void Conn::NotePeerSendingNextLocked(uint32_t sendingNext) {
  if (AtOrAfter(sendingNext, peerSendingNext_)) peerSendingNext_ = sendingNext;
}

uint32_t Conn::ReceiveWindowLocked() const {
  const size_t unread = readBuf_.size();
  return unread >= downlinkWindow_ ? 0 : downlinkWindow_ - uint32_t(unread);
}

void Conn::InputDataLocked(DataSegment& d) {
  NotePeerSendingNextLocked(d.sendingNext);
  if (uint32_t(d.number - recvNext_) < ReceiveWindowLocked()) {
    // A copy of a segment still waiting for its gap is acknowledged again: the first
    // acknowledgement was lost, or the peer would not have sent it.
    if (ackList_.size() < downlinkWindow_) ackList_.push_back(AckItem{d.number, d.timestamp});
    recvCache_.try_emplace(d.number, std::move(d.payload));
  } else if (!AtOrAfter(d.number, recvNext_)) {
    ackOwed_ = true;
  }
  bool delivered = false;
  for (auto it = recvCache_.find(recvNext_); it != recvCache_.end(); it = recvCache_.find(recvNext_)) {
    if (!it->second.IsEmpty()) {
      readBytes_ += it->second.Len();
      readBuf_.push_back(std::move(it->second));
    }
    recvCache_.erase(it);
    ++recvNext_;
    delivered = true;
  }
  if (delivered) readers_.WakeAll();
}

bool Conn::InputCommandLocked(const CmdOnlySegment& c, uint32_t now) {
  bool terminate = false;
  if (c.cmd == kCommandClose) {
    switch (state_) {
      case ConnState::kOpen:
      case ConnState::kPeerDraining:
        SetStateLocked(ConnState::kPeerClosing);
        break;
      case ConnState::kDraining:
        SetStateLocked(ConnState::kClosing);
        break;
      case ConnState::kClosing:
        SetStateLocked(ConnState::kClosed);
        terminate = true;
        break;
      default:
        break;
    }
  }
  ProcessReceivingNextLocked(c.receivingNext);
  NotePeerSendingNextLocked(c.sendingNext);
  // A peer that stopped at a shut window pings, and the acknowledgement that reopened it may
  // have been lost: every ping is answered with the window, else the peer could wait for ever.
  if (c.cmd == kCommandPing) ackOwed_ = true;
  if (c.peerRTO != 0 && now - rtoUpdated_ >= kPeerRTOInterval) {
    rtt_.rto = c.peerRTO;
    rtoUpdated_ = now;
  }
  if (c.option == kOptionDraining || c.cmd == kCommandClose) {
    readers_.WakeAll();
    writers_.WakeAll();
  }
  return terminate;
}

void Conn::Input(std::vector<Segment> segments) {
  if (segments.empty()) return;
  bool flush = false;
  bool terminate = false;
  {
    std::lock_guard lock(mu_);
    if (state_ == ConnState::kClosed) return;
    const uint32_t now = Now();
    lastIncoming_ = now;
    for (auto& s : segments) {
      if (mkcp::Conversation(s) != conv_) break;
      if (auto* a = std::get_if<AckSegment>(&s)) {
        HandleOptionLocked(a->option);
        InputAckLocked(*a, now);
        flush = flush || !a->numbers.empty();
      } else if (auto* d = std::get_if<DataSegment>(&s)) {
        HandleOptionLocked(d->option);
        InputDataLocked(*d);
        flush = true;
      } else {
        auto& c = std::get<CmdOnlySegment>(s);
        HandleOptionLocked(c.option);
        terminate = InputCommandLocked(c, now) || terminate;
      }
    }
  }
  if (flush) WakeFlush();
  if (terminate) Terminate();
}

CmdOnlySegment Conn::CommandLocked(uint8_t cmd) const {
  CmdOnlySegment c;
  c.conv = conv_;
  c.cmd = cmd;
  c.option = OptionLocked();
  c.sendingNext = firstUnacked_;
  c.receivingNext = recvNext_;
  c.peerRTO = rtt_.rto;
  return c;
}

AckSegment Conn::NewAckLocked() {
  AckSegment a;
  a.conv = conv_;
  a.receivingNext = recvNext_;
  a.receivingWindow = recvEdge_ = EdgeLocked();
  a.option = OptionLocked();
  return a;
}

void Conn::FlushAcksLocked(std::vector<buf::Buffer>& out) {
  // Reading has opened half a window past the edge the peer knows, which it may be waiting at.
  if (EdgeLocked() - recvEdge_ >= std::max<uint32_t>(1, downlinkWindow_ / 2)) ackOwed_ = true;
  if (ackList_.empty() && !ackOwed_) return;
  auto ack = NewAckLocked();
  bool emitted = false;
  for (const auto& item : ackList_) {
    if (!AtOrAfter(item.number, peerSendingNext_)) continue;  // the peer has moved past it
    ack.numbers.push_back(item.number);
    if (AtOrAfter(item.timestamp, ack.timestamp)) ack.timestamp = item.timestamp;
    if (ack.numbers.size() == AckSegment::kMaxNumbers) {
      EmitLocked(out, ack);
      ack = NewAckLocked();
      emitted = true;
    }
  }
  ackList_.clear();
  if (!ack.numbers.empty() || (ackOwed_ && !emitted)) EmitLocked(out, ack);
  ackOwed_ = false;
}

void Conn::FlushSendLocked(uint32_t now, std::vector<buf::Buffer>& out) {
  if (sendWindow_.empty()) {
    if (firstUnackedWasUpdated_) {
      firstUnackedWasUpdated_ = false;
      EmitLocked(out, CommandLocked(kCommandPing));
      lastPing_ = now;
    }
    return;
  }
  uint32_t window = std::min(uplinkWindow_, uint32_t(remoteRecvWin_ - firstUnacked_));
  if (cfg_.Congestion) window = std::min(window, controlWindow_);
  const uint64_t limit = uint64_t(window) * 20;
  uint64_t emitted = 0;
  uint32_t retransmissions = 0;
  const uint8_t option = OptionLocked();
  for (auto& d : sendWindow_) {
    if (emitted >= limit) break;
    if (uint32_t(now - d.timeout) >= 0x7FFFFFFF) continue;  // not due yet
    if (d.transmit == 0) {
      ++totalInFlightSize_;
    } else {
      ++retransmissions;
    }
    d.conv = conv_;
    d.timestamp = now;
    d.sendingNext = firstUnacked_;
    d.option = option;
    ++d.transmit;
    d.timeout = now + std::max(rtt_.rto, tti_);
    EmitLocked(out, d);
    ++emitted;
  }
  if (cfg_.Congestion && emitted > 0 && totalInFlightSize_ != 0 && rtt_.rto != 0) {
    const auto rate = uint32_t(uint64_t(retransmissions) * 100 / totalInFlightSize_);
    controlWindow_ = ControlWindowAfterLoss(controlWindow_, rate, uplinkWindow_);
  }
  firstUnackedWasUpdated_ = false;
}

netio::Task<void> Conn::Flush() {
  std::vector<buf::Buffer> out;
  bool terminate = false;
  {
    std::lock_guard lock(mu_);
    if (state_ == ConnState::kClosed) co_return;
    const uint32_t now = Now();
    if (state_ == ConnState::kOpen && now - lastIncoming_ >= kSilentPeer) SetStateLocked(ConnState::kDraining);
    if (state_ == ConnState::kDraining && sendWindow_.empty()) SetStateLocked(ConnState::kClosing);
    if (state_ == ConnState::kClosing) {
      EmitLocked(out, CommandLocked(kCommandClose));
      lastPing_ = now;
      if (now - stateBegin_ > kClosingLimit) {
        SetStateLocked(ConnState::kClosed);
        terminate = true;
      }
    } else {
      if (state_ == ConnState::kPeerClosing && now - stateBegin_ > kPeerClosingLimit)
        SetStateLocked(ConnState::kClosing);
      if (state_ == ConnState::kDraining && now - stateBegin_ > kDrainingLimit) SetStateLocked(ConnState::kClosing);
      FlushAcksLocked(out);
      FlushSendLocked(now, out);
      if (now - lastPing_ >= kPingInterval) {
        EmitLocked(out, CommandLocked(kCommandPing));
        lastPing_ = now;
      }
      terminate = state_ == ConnState::kClosed;
    }
  }
  if (!out.empty()) co_await WriteSegments(std::move(out));
  if (terminate) Terminate();
}

netio::Task<void> Conn::WriteSegments(std::vector<buf::Buffer> datagrams) {
  for (auto& d : datagrams) {
    if (!writer_->Seal(d)) continue;
    for (int attempt = 1; attempt <= kWriteAttempts; ++attempt) {
      if (co_await writer_->transport().WriteDatagram(d.Bytes())) break;
      {
        // A terminated connection's transport is closed: nothing more can go out.
        std::lock_guard lock(mu_);
        if (terminated_) co_return;
      }
      // A data segment that never went out comes again when its time-out falls due.
      if (attempt < kWriteAttempts) co_await SleepFor(kWriteRetry);
    }
  }
}

}  // namespace zelk::mkcp
