/*
 * Runs a reliable, ordered stream over datagrams. Write cuts bytes into numbered segments in
 * send_window_; FlushLoop, started by New, wakes on each interval or through WakeFlush and has
 * Flush send acknowledgements, due segments and commands. Input handles the peer's segments: it
 * drops acknowledged data from send_window_ and moves data that is in order through recv_cache_
 * into read_buf_, where Read finds it. The shared state is guarded by mu_, which is released
 * before a coroutine suspends. Closing passes through draining and closing states to kClosed, and
 * Terminate then ends the loop and closes the transport.
 */
#include "kernel/transport/mkcp/conn.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace zelk::mkcp {
namespace {

// a is at or after b in wrap-around order.
bool AtOrAfter(uint32_t a, uint32_t b) { return uint32_t(a - b) < 0x7FFFFFFF; }

constexpr uint32_t kSilentPeer = 30000;       // no datagram for this long: drain
constexpr uint32_t kPeerClosingLimit = 4000;  // peer closed: close ourselves after this
constexpr uint32_t kDrainingLimit = 15000;    // queued data still unacknowledged: give up
constexpr uint32_t kClosingLimit = 8000;      // close commands without an answer: terminate
constexpr uint32_t kPingInterval = 3000;
constexpr uint32_t kPeerRTOInterval = 3000;
constexpr int kWriteAttempts = 5;
constexpr auto kWriteRetry = std::chrono::milliseconds(100);

// The caller has already put w in a wait list with index 0; the deadline wakes the same waker with
// index 1. Callers don't treat 1 as an error: they loop and find the deadline closed on the next
// turn, after looking for data or room once more.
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

// Signed 64-bit arithmetic, because a small MTU less the overheads can fall below zero, which
// unsigned subtraction would turn into a huge size. The result is never below 576.
size_t SegmentSize(const Config& cfg, const PacketWriter& writer) {
  const auto mss = int64_t(cfg.EffectiveMTU()) - int64_t(writer.Overhead()) - int64_t(DataSegment::kFixedSize);
  return size_t(std::max<int64_t>(mss, 576));
}

}  // namespace

Conn::Conn(netio::Addr local, netio::Addr remote, uint16_t conv, std::unique_ptr<PacketWriter> writer, Config cfg)
    : cfg_(std::move(cfg)),
      tti_(cfg_.EffectiveTTI()),
      uplink_window_(cfg_.UplinkWindow()),
      downlink_window_(cfg_.DownlinkWindow()),
      send_queue_limit_(cfg_.SendQueueLimit()),
      writer_(std::move(writer)),
      local_addr_(std::move(local)),
      remote_addr_(std::move(remote)),
      conv_(conv),
      created_(Clock::now()),
      mss_(SegmentSize(cfg_, *writer_)),
      max_body_(size_t(std::max<int64_t>(int64_t(cfg_.EffectiveMTU()) - int64_t(writer_->Overhead()), 0))),
      rtt_(tti_),
      recv_edge_(downlink_window_),
      control_window_(uplink_window_) {}

Conn::~Conn() = default;

// The loop holds its own reference, so the connection lives until the loop ends, even when the
// caller has dropped its pointer.
std::shared_ptr<Conn> Conn::New(boost::asio::any_io_executor ex, netio::Addr local, netio::Addr remote, uint16_t conv,
                                std::unique_ptr<PacketWriter> writer, Config cfg) {
  std::shared_ptr<Conn> c(new Conn(std::move(local), std::move(remote), conv, std::move(writer), std::move(cfg)));
  boost::asio::co_spawn(ex, FlushLoop(c), boost::asio::detached);
  return c;
}

// Milliseconds since creation in 32 bits, which wrap after about 49 days. Times are therefore
// compared by their unsigned difference.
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

// Takes mu_ itself, so callers must have released it. If the loop isn't waiting, the request is
// kept in flush_pending_; without that, a wake during a flush would be lost until the next
// interval.
void Conn::WakeFlush() {
  std::lock_guard lock(mu_);
  if (flush_waiter_) {
    flush_waiter_->Wake(0);
    flush_waiter_.reset();
  } else {
    flush_pending_ = true;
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
      wait = !self->flush_pending_;
      self->flush_pending_ = false;
      // Registered under the same lock that checked flush_pending_, so no WakeFlush can slip in
      // between.
      if (wait) self->flush_waiter_ = w;
    }
    if (wait) {
      auto timer = AfterFuncAt(next, [w] { w->Wake(1); });
      int index = co_await w->Wait();
      timer.Stop();
      {
        std::lock_guard lock(self->mu_);
        if (self->flush_waiter_ == w) self->flush_waiter_.reset();
      }
      if (index == notify::kCanceled) break;
      // Only the timer moves the schedule on; early wakes through WakeFlush leave it alone. After
      // a long flush the missed intervals are skipped: with an interval of 50, next at 100 and the
      // clock at 270, next becomes 320, not 150.
      if (index == 1) {
        next += tti;
        if (auto now = Clock::now(); next <= now) next = now + tti;
      }
    }
    co_await self->Flush();
  }
}

// Entering the current state again does nothing, so state_begin_ keeps the time of the first entry
// and the limits in Flush aren't put off. kDraining keeps send_window_, because the queued data is
// still to be delivered.
void Conn::SetStateLocked(ConnState s) {
  if (state_ == s) return;
  state_ = s;
  state_begin_ = Now();
  switch (s) {
    case ConnState::kDraining:
      readers_.WakeAll();
      writers_.WakeAll();
      break;
    case ConnState::kPeerDraining:
      send_window_.clear();
      writers_.WakeAll();
      break;
    case ConnState::kClosing:
    case ConnState::kPeerClosing:
    case ConnState::kClosed:
      send_window_.clear();
      readers_.WakeAll();
      writers_.WakeAll();
      break;
    case ConnState::kOpen:
      break;
  }
}

// Buffered data is handed out before the state and the deadline are looked at, so bytes that
// arrived before the end can still be read. An empty p returns 0 at once.
netio::Task<Result<size_t>> Conn::Read(std::span<std::byte> p) {
  if (p.empty()) co_return size_t{0};
  for (;;) {
    auto w = notify::Waker::Make();
    auto deadline = read_deadline_.Wait();
    {
      std::unique_lock lock(mu_);
      if (read_bytes_ > 0) {
        size_t n = 0;
        while (n < p.size() && !read_buf_.empty()) {
          n += read_buf_.front().Read(p.subspan(n));
          if (read_buf_.front().IsEmpty()) read_buf_.pop_front();
        }
        read_bytes_ -= n;
        // WakeFlush locks mu_ itself. The flush can then tell the peer about the room this read
        // has made.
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

// Success means the bytes are queued, not that the peer has them. When a later segment fails, the
// earlier ones stay queued, though the caller gets only the error.
netio::Task<Result<size_t>> Conn::Write(std::span<const std::byte> p) {
  size_t queued = 0;
  while (queued < p.size()) {
    const size_t n = std::min(mss_, p.size() - queued);
    for (;;) {
      auto w = notify::Waker::Make();
      auto deadline = write_deadline_.Wait();
      {
        std::lock_guard lock(mu_);
        if (state_ != ConnState::kOpen) co_return Fail(ErrClosedPipe());
        // Lets the queue hold one segment more than the limit, so a limit of 0, from a WriteBuffer
        // smaller than the MTU, still lets data through.
        if (send_window_.size() <= send_queue_limit_) {
          DataSegment d;
          d.number = send_next_++;
          d.payload = buf::Buffer::New(n);
          d.payload.Write(p.subspan(queued, n));
          send_window_.push_back(std::move(d));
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

// From kOpen, queued data is still sent first; if the peer is draining, only the close exchange is
// left; if it has already closed, the connection ends here. In the remaining states closing is
// under way or done, and the call fails.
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

Result<void> Conn::SetReadDeadline(TimePoint t) { return SetDeadlineOf(read_deadline_, readers_, t); }

Result<void> Conn::SetWriteDeadline(TimePoint t) { return SetDeadlineOf(write_deadline_, writers_, t); }

Result<void> Conn::SetDeadline(TimePoint t) {
  (void)SetReadDeadline(t);
  return SetWriteDeadline(t);
}

// Only the first call has an effect. It wakes the flush loop, which then sees terminated_ and lets
// go of its reference.
void Conn::Terminate() {
  {
    std::lock_guard lock(mu_);
    if (terminated_) return;
    terminated_ = true;
    SetStateLocked(ConnState::kClosed);
    // Needed when the state was already kClosed, because SetStateLocked then returns without
    // waking anyone.
    readers_.WakeAll();
    writers_.WakeAll();
    if (flush_waiter_) {
      flush_waiter_->Wake(0);
      flush_waiter_.reset();
    }
  }
  writer_->transport().Close();
}

// The option bit says that the peer is draining. If this side is draining too, neither has more to
// wait for and both go on to closing.
void Conn::HandleOptionLocked(uint8_t option) {
  if ((option & kOptionDraining) == 0) return;
  if (state_ == ConnState::kOpen) {
    SetStateLocked(ConnState::kPeerDraining);
  } else if (state_ == ConnState::kDraining) {
    SetStateLocked(ConnState::kClosing);
  }
}

// The oldest unacknowledged number, or the next new one when nothing is queued. The flag makes
// FlushSendLocked announce a change by ping when no data is left to carry it.
void Conn::UpdateFirstUnackedLocked() {
  const uint32_t first = send_window_.empty() ? send_next_ : send_window_.front().number;
  if (first != first_unacked_) {
    first_unacked_ = first;
    first_unacked_was_updated_ = true;
  }
}

void Conn::ProcessReceivingNextLocked(uint32_t n) {
  const size_t removed = std::erase_if(send_window_, [n](const DataSegment& d) { return d.number < n; });
  UpdateFirstUnackedLocked();
  if (removed > 0) writers_.WakeAll();
}

bool Conn::ProcessAckLocked(uint32_t n) {
  if (!AtOrAfter(n, first_unacked_) || AtOrAfter(n, send_next_) || send_window_.empty()) return false;
  // The window is in number order: offsets from its first number grow along it.
  const uint32_t base = send_window_.front().number;
  // With 5, 7 and 8 queued, n = 7 has offset 2 and is found; n = 6 has offset 1 and lands on 7, so
  // the check below refuses it as already acknowledged.
  auto it =
      std::lower_bound(send_window_.begin(), send_window_.end(), uint32_t(n - base),
                       [base](const DataSegment& d, uint32_t offset) { return uint32_t(d.number - base) < offset; });
  if (it == send_window_.end() || it->number != n) return false;
  if (total_in_flight_size_ > 0) --total_in_flight_size_;
  send_window_.erase(it);
  UpdateFirstUnackedLocked();
  writers_.WakeAll();
  return true;
}

void Conn::InputAckLocked(const AckSegment& a, uint32_t now) {
  // This is an edge, the number up to which the peer accepts, not a count. It only moves up, so an
  // older acknowledgement arriving late can't shrink it.
  if (a.receivingWindow > remote_recv_win_) remote_recv_win_ = a.receivingWindow;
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
  // A repeated acknowledgement says nothing new about loss or delay, so it changes no timer.
  if (!largestFound) return;
  // Segments sent before the largest acknowledged number are probably lost, so they fall due
  // earlier. With an RTO of 300 each such acknowledgement takes off 100. Smaller time-outs are
  // left alone, since subtracting would wrap.
  if (const uint32_t nudge = rtt_.rto / 3; nudge > 0) {
    for (auto& d : send_window_) {
      if (AtOrAfter(d.number, largest)) break;
      if (d.transmit > 0 && d.timeout > nudge) d.timeout -= nudge;
    }
  }
  // A timestamp later than now wraps to a huge difference and is thrown out by the 10,000 ms
  // bound.
  if (const uint32_t sample = now - a.timestamp; sample < 10000 && rtt_.Update(sample)) rto_updated_ = now;
}

void Conn::NotePeerSendingNextLocked(uint32_t sendingNext) {
  if (AtOrAfter(sendingNext, peer_sending_next_)) peer_sending_next_ = sendingNext;
}

// Counts unread buffers, not bytes: 100 unread in a window of 776 leave 676.
uint32_t Conn::ReceiveWindowLocked() const {
  const size_t unread = read_buf_.size();
  return unread >= downlink_window_ ? 0 : downlink_window_ - uint32_t(unread);
}

void Conn::InputDataLocked(DataSegment& d) {
  NotePeerSendingNextLocked(d.sendingNext);
  // The unsigned offset also sorts out old numbers, which wrap to a huge value. Numbers past the
  // window get no acknowledgement, so the peer has to send them again.
  if (uint32_t(d.number - recv_next_) < ReceiveWindowLocked()) {
    // A copy of a segment still waiting for its gap is acknowledged again: the first
    // acknowledgement was lost, or the peer would not have sent it.
    if (ack_list_.size() < downlink_window_) ack_list_.push_back(AckItem{d.number, d.timestamp});
    recv_cache_.try_emplace(d.number, std::move(d.payload));
  } else if (!AtOrAfter(d.number, recv_next_)) {
    // Already delivered: the next acknowledgement covers it through receivingNext.
    ack_owed_ = true;
  }
  bool delivered = false;
  // Moves on as far as there is no gap. With recv_next_ at 5 and 6 and 7 in the cache, the arrival
  // of 5 delivers all three and leaves 8 as the next number.
  for (auto it = recv_cache_.find(recv_next_); it != recv_cache_.end(); it = recv_cache_.find(recv_next_)) {
    // An empty payload uses up its number but is not queued, so Read finds no empty buffer.
    if (!it->second.IsEmpty()) {
      read_bytes_ += it->second.Len();
      read_buf_.push_back(std::move(it->second));
    }
    recv_cache_.erase(it);
    ++recv_next_;
    delivered = true;
  }
  if (delivered) readers_.WakeAll();
}

// Returns true when the caller must call Terminate, which can't be done here because it locks mu_
// itself.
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
  if (c.cmd == kCommandPing) ack_owed_ = true;
  // The peer's estimate is used only when our own hasn't been renewed for kPeerRTOInterval.
  if (c.peerRTO != 0 && now - rto_updated_ >= kPeerRTOInterval) {
    rtt_.rto = c.peerRTO;
    rto_updated_ = now;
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
    last_incoming_ = now;
    for (auto& s : segments) {
      // A segment of another conversation ends the batch; those after it are ignored too.
      if (mkcp::Conversation(s) != conv_) break;
      if (auto* a = std::get_if<AckSegment>(&s)) {
        HandleOptionLocked(a->option);
        InputAckLocked(*a, now);
        // An acknowledgement without numbers starts no flush, so two idle ends don't keep
        // answering each other.
        flush = flush || !a->numbers.empty();
      } else if (auto* d = std::get_if<DataSegment>(&s)) {
        HandleOptionLocked(d->option);
        InputDataLocked(*d);
        flush = true;
      } else {
        auto& c = std::get<CmdOnlySegment>(s);
        HandleOptionLocked(c.option);
        // The call stands on the left so that it runs even when terminate is already true.
        terminate = InputCommandLocked(c, now) || terminate;
      }
    }
  }
  // Both calls lock mu_, so they wait until the scope above has released it.
  if (flush) WakeFlush();
  if (terminate) Terminate();
}

// sendingNext carries the oldest unacknowledged number, which lets the peer drop acknowledgements
// nobody needs; see FlushAcksLocked.
CmdOnlySegment Conn::CommandLocked(uint8_t cmd) const {
  CmdOnlySegment c;
  c.conv = conv_;
  c.cmd = cmd;
  c.option = OptionLocked();
  c.sendingNext = first_unacked_;
  c.receivingNext = recv_next_;
  c.peerRTO = rtt_.rto;
  return c;
}

// Also stores the announced edge in recv_edge_, against which FlushAcksLocked measures how far
// reading has reopened the window.
AckSegment Conn::NewAckLocked() {
  AckSegment a;
  a.conv = conv_;
  a.receivingNext = recv_next_;
  a.receivingWindow = recv_edge_ = EdgeLocked();
  a.option = OptionLocked();
  return a;
}

void Conn::FlushAcksLocked(std::vector<buf::Buffer>& out) {
  // Reading has opened half a window past the edge the peer knows, which it may be waiting at.
  if (EdgeLocked() - recv_edge_ >= std::max<uint32_t>(1, downlink_window_ / 2)) ack_owed_ = true;
  if (ack_list_.empty() && !ack_owed_) return;
  auto ack = NewAckLocked();
  // A full acknowledgement already sent carries the window as well, so an owed one needs no extra
  // empty segment.
  bool emitted = false;
  for (const auto& item : ack_list_) {
    if (!AtOrAfter(item.number, peer_sending_next_)) continue;  // the peer has moved past it
    ack.numbers.push_back(item.number);
    // The latest timestamp in the batch goes back, and the peer takes its round-trip sample from
    // it.
    if (AtOrAfter(item.timestamp, ack.timestamp)) ack.timestamp = item.timestamp;
    if (ack.numbers.size() == AckSegment::kMaxNumbers) {
      EmitLocked(out, ack);
      ack = NewAckLocked();
      emitted = true;
    }
  }
  // Each number is sent once. If the acknowledgement is lost, the peer's repeat puts it back on
  // the list.
  ack_list_.clear();
  if (!ack.numbers.empty() || (ack_owed_ && !emitted)) EmitLocked(out, ack);
  ack_owed_ = false;
}

void Conn::FlushSendLocked(uint32_t now, std::vector<buf::Buffer>& out) {
  if (send_window_.empty()) {
    if (first_unacked_was_updated_) {
      first_unacked_was_updated_ = false;
      EmitLocked(out, CommandLocked(kCommandPing));
      last_ping_ = now;
    }
    return;
  }
  // What the peer still accepts: an edge of 800 with 700 as the oldest unacknowledged number
  // leaves 100, even if uplink_window_ is 194. At 0 nothing is sent.
  uint32_t window = std::min(uplink_window_, uint32_t(remote_recv_win_ - first_unacked_));
  if (cfg_.Congestion) window = std::min(window, control_window_);
  // 64 bits, so that a large window times 20 can't wrap.
  const uint64_t limit = uint64_t(window) * 20;
  uint64_t emitted = 0;
  uint32_t retransmissions = 0;
  const uint8_t option = OptionLocked();
  for (auto& d : send_window_) {
    if (emitted >= limit) break;
    // A time-out still ahead makes the difference wrap: 1000 - 1200 gives nearly 2^32. The loop
    // goes on, since a later segment may be due already.
    if (uint32_t(now - d.timeout) >= 0x7FFFFFFF) continue;  // not due yet
    if (d.transmit == 0) {
      ++total_in_flight_size_;
    } else {
      ++retransmissions;
    }
    d.conv = conv_;
    d.timestamp = now;
    d.sendingNext = first_unacked_;
    d.option = option;
    ++d.transmit;
    // At least one flush interval, so a segment isn't repeated at the very next tick because of a
    // tiny RTO.
    d.timeout = now + std::max(rtt_.rto, tti_);
    EmitLocked(out, d);
    ++emitted;
  }
  if (cfg_.Congestion && emitted > 0 && total_in_flight_size_ != 0 && rtt_.rto != 0) {
    // A percentage: 5 retransmissions with 50 in flight give 10. The condition above rules out a
    // division by zero.
    const auto rate = uint32_t(uint64_t(retransmissions) * 100 / total_in_flight_size_);
    control_window_ = ControlWindowAfterLoss(control_window_, rate, uplink_window_);
  }
  first_unacked_was_updated_ = false;
}

// Moves the state on by time, collects datagrams under the lock and sends them after releasing it,
// because writing suspends.
netio::Task<void> Conn::Flush() {
  std::vector<buf::Buffer> out;
  bool terminate = false;
  {
    std::lock_guard lock(mu_);
    if (state_ == ConnState::kClosed) co_return;
    const uint32_t now = Now();
    if (state_ == ConnState::kOpen && now - last_incoming_ >= kSilentPeer) SetStateLocked(ConnState::kDraining);
    // Comes after the silence check, so a silent connection with nothing queued goes through
    // kDraining to kClosing and sends its close command in this same flush.
    if (state_ == ConnState::kDraining && send_window_.empty()) SetStateLocked(ConnState::kClosing);
    if (state_ == ConnState::kClosing) {
      // Repeated on every flush in this state, since a single close command could be lost, until
      // kClosingLimit has passed.
      EmitLocked(out, CommandLocked(kCommandClose));
      last_ping_ = now;
      if (now - state_begin_ > kClosingLimit) {
        SetStateLocked(ConnState::kClosed);
        terminate = true;
      }
    } else {
      if (state_ == ConnState::kPeerClosing && now - state_begin_ > kPeerClosingLimit)
        SetStateLocked(ConnState::kClosing);
      if (state_ == ConnState::kDraining && now - state_begin_ > kDrainingLimit) SetStateLocked(ConnState::kClosing);
      FlushAcksLocked(out);
      FlushSendLocked(now, out);
      if (now - last_ping_ >= kPingInterval) {
        EmitLocked(out, CommandLocked(kCommandPing));
        last_ping_ = now;
      }
      terminate = state_ == ConnState::kClosed;
    }
  }
  // Written before Terminate closes the transport, so that the last close command can still go
  // out.
  if (!out.empty()) co_await WriteSegments(std::move(out));
  if (terminate) Terminate();
}

netio::Task<void> Conn::WriteSegments(std::vector<buf::Buffer> datagrams) {
  for (auto& d : datagrams) {
    // Seals in place and just once; the retries below send the same bytes. A datagram that can't
    // be sealed is dropped and the rest still go out.
    if (!writer_->Seal(d)) continue;
    // Five attempts with 100 ms between them, so one datagram can hold up those behind it for at
    // least 400 ms.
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
