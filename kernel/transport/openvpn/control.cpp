/*
 * Gives control packets reliable, ordered delivery over a packet link that may lose or reorder
 * them. Send numbers a message and keeps a copy in pending_ until the peer acknowledges it, and
 * RetransmitPending sends the copies again. On the way in, read filters packets by session, key id
 * and replay state, queues acknowledgements and hands messages out in order; the acknowledgements
 * leave with the next message or through SendAck. mu_ guards the shared state and is released
 * before any co_await, while send_gate_ lets one write at a time reach the link. During a rekey,
 * waitForSoftReset looks for the peer's reset and parks TLS data it meets, which ReadAll then
 * returns.
 */
#include "kernel/transport/openvpn/control.h"

#include <chrono>

#include "kernel/transport/openvpn/control_crypt.h"

namespace zelk::transport::openvpn {
namespace {

constexpr size_t kRecvWindow = 12, kMessageAcks = 4;

// An all-zero id stands for a peer that is not known yet.
bool Zero(const SessionID& s) { return s == SessionID{}; }

int64_t SystemNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool IsServerReset(Opcode op) {
  return op == Opcode::P_CONTROL_HARD_RESET_SERVER_V2 || op == Opcode::P_CONTROL_HARD_RESET_SERVER_V1;
}

}  // namespace

// waitForSoftReset fails with this after it has stored TLS data instead of finding a reset; the
// data is then waiting in ReadAll.
Error ErrParkedTLSControlPayload() { return Error("parked tls control payload"); }

// v2_ is a borrowed view of the object crypt_ owns, and null when that object is of another type,
// so crypt_ has to be initialised before it. An empty clock is replaced by the system clock.
ControlChannel::ControlChannel(std::shared_ptr<ControlIO> io, std::shared_ptr<ControlCryptor> crypt, SessionID local,
                               WallClock clock, WallClock replayClock)
    : io_(std::move(io)),
      crypt_(std::move(crypt)),
      v2_(dynamic_cast<TLSCryptV2*>(crypt_.get())),
      clock_(clock ? std::move(clock) : WallClock(SystemNanos)),
      replay_clock_(replayClock ? std::move(replayClock) : WallClock(SystemNanos)),
      local_(local) {}

SessionID ControlChannel::RemoteSessionID() const {
  std::lock_guard l(mu_);
  return remote_;
}
void ControlChannel::SetRemoteSessionID(SessionID s) {
  std::lock_guard l(mu_);
  remote_ = s;
}
uint8_t ControlChannel::KeyID() const {
  std::lock_guard l(mu_);
  return key_id_;
}
// The caller holds mu_. Message numbers start again from zero under a new key id, so old
// acknowledgements and stored messages must go too, or they would be matched against the new
// numbers. The remote session, the packet id and a soft reset set aside are kept.
void ControlChannel::resetReliabilityLocked() {
  send_message_ = recv_message_ = 0;
  acks_.Clear();
  pending_.clear();
  recv_pending_.clear();
  parked_tls_.clear();
}
uint8_t ControlChannel::RotateKeyID() {
  std::lock_guard l(mu_);
  key_id_ = NextKeyID(key_id_);
  resetReliabilityLocked();
  return key_id_;
}
void ControlChannel::AdoptKeyID(uint8_t id) {
  std::lock_guard l(mu_);
  // Key ids are kept to three bits, so 9 becomes 1.
  key_id_ = id & 7;
  resetReliabilityLocked();
}
void ControlChannel::ackLocked(uint32_t id) {
  acks_.Queue(id);
  // The flag remembers the event for a WaitAck that has not started yet; waking alone would reach
  // only those already waiting.
  ack_signal_ = true;
  ack_waiters_.WakeAll();
}
void ControlChannel::QueueAck(uint32_t id) {
  std::lock_guard l(mu_);
  ackLocked(id);
}
void ControlChannel::MarkReceived(uint32_t id) {
  std::lock_guard l(mu_);
  // Unsigned wraparound puts older ids in the upper half of the range. With recv_message_ at 5, id
  // 7 gives 3 and moves it to 8, while id 3 gives 0xFFFFFFFF and leaves it alone.
  const uint32_t ahead = id + 1 - recv_message_;
  if (ahead >= 1 && ahead <= 0x7fffffff) recv_message_ = id + 1;
  recv_pending_.erase(id);
}
size_t ControlChannel::PendingACKs() const {
  std::lock_guard l(mu_);
  return acks_.Pending();
}
size_t ControlChannel::PendingMessages() const {
  std::lock_guard l(mu_);
  return pending_.size();
}
int64_t ControlChannel::now() const { return replay_clock_(); }

// Returns true once per signal, however many acknowledgements were queued behind it, and false
// when the context ends. The signal is tested before the context, so one already raised is not
// lost to a cancellation.
Task<bool> ControlChannel::WaitAck(Context ctx) {
  for (;;) {
    auto w = notify::Waker::Make();
    {
      std::lock_guard l(mu_);
      if (ack_signal_) {
        ack_signal_ = false;
        co_return true;
      }
      if (ctx.Done()) co_return false;
      // Registering under the same lock as the test of ack_signal_ leaves no gap in which a signal
      // could be raised unseen.
      ack_waiters_.Add(w, 0);
    }
    auto stop = ctx.AfterFunc([w] { w->Wake(1); });
    const int i = co_await w->Wait();
    (void)stop();
    {
      std::lock_guard l(mu_);
      // The wake may have come from the context, in which case the waker could still be
      // registered.
      ack_waiters_.Remove(w.get());
    }
    // A waker that was not woken by the context goes round again, since another waiter may have
    // consumed the signal first.
    if (i != 0) co_return false;
  }
}

void ControlChannel::interruptWrite() {
  std::lock_guard l(mu_);
  if (write_cancel_) (*write_cancel_)(ErrCanceled());
}

// Cancelling the wake context makes a pending readLink return from the link and pick up the new
// deadline. Clearing it lets the next pass create a fresh one. The caller holds mu_.
void ControlChannel::setReadDeadlineLocked(TimePoint t) {
  read_deadline_ = t;
  if (read_wake_cancel_) (*read_wake_cancel_)();
  read_wake_cancel_.reset();
  read_wake_ = Context();
}

// Replaces the timer for the write in flight. With no write or no deadline none is set; write
// calls this again when it starts, so a deadline set earlier still applies.
void ControlChannel::scheduleWriteDeadlineLocked() {
  write_timer_.Stop();
  write_timer_ = {};
  if (!write_cancel_ || write_deadline_ == TimePoint{}) return;
  if (Clock::now() >= write_deadline_) {
    (*write_cancel_)(ErrDeadlineExceeded());
    return;
  }
  // The timer holds the write only weakly: a write that has finished is left alone.
  write_timer_ = AfterFuncAt(write_deadline_, [w = std::weak_ptr<CancelCauseFunc>(write_cancel_)] {
    if (auto cancel = w.lock()) (*cancel)(ErrDeadlineExceeded());
  });
}

void ControlChannel::SetDeadline(TimePoint t) {
  std::lock_guard l(mu_);
  setReadDeadlineLocked(t);
  write_deadline_ = t;
  scheduleWriteDeadlineLocked();
}
void ControlChannel::SetReadDeadline(TimePoint t) {
  std::lock_guard l(mu_);
  setReadDeadlineLocked(t);
}
void ControlChannel::SetWriteDeadline(TimePoint t) {
  std::lock_guard l(mu_);
  write_deadline_ = t;
  scheduleWriteDeadlineLocked();
}

// Reads one packet under the current read deadline and starts over whenever that deadline is
// changed during the read.
Task<Result<Bytes>> ControlChannel::readLink(Context ctx) {
  for (;;) {
    TimePoint deadline;
    Context wake;
    {
      std::lock_guard l(mu_);
      deadline = read_deadline_;
      // The wake context is created on demand and shared until a deadline change cancels it.
      if (!read_wake_cancel_) {
        auto [c, cancel] = WithCancel(Context());
        read_wake_ = c;
        read_wake_cancel_ = std::make_shared<CancelFunc>(std::move(cancel));
      }
      wake = read_wake_;
    }
    if (deadline != TimePoint{} && Clock::now() >= deadline) co_return Fail(ErrDeadlineExceeded());
    auto [rctx, cancel] = deadline != TimePoint{} ? WithDeadline(ctx, deadline) : WithCancel(ctx);
    auto rcancel = std::make_shared<CancelFunc>(std::move(cancel));
    auto stop = wake.AfterFunc([rcancel] { (*rcancel)(); });
    auto r = co_await io_->ReadPacket(rctx);
    (void)stop();
    // A packet that arrived, or the caller's own cancellation, takes precedence over a deadline
    // change.
    if (r || ctx.Done()) co_return r;
    if (wake.Done()) continue;  // the deadline moved: read again under the new one
    if (deadline != TimePoint{} && Clock::now() >= deadline) co_return Fail(ErrDeadlineExceeded());
    co_return r;
  }
}

Task<Result<void>> ControlChannel::SendReset(Context ctx) {
  auto r = co_await Send(std::move(ctx),
                         v2_ ? Opcode::P_CONTROL_HARD_RESET_CLIENT_V3 : Opcode::P_CONTROL_HARD_RESET_CLIENT_V2, {});
  if (!r) co_return Fail(std::move(r.error()));
  co_return Result<void>{};
}

Task<Result<void>> ControlChannel::SendSoftReset(Context ctx) {
  auto r = co_await Send(std::move(ctx), Opcode::P_CONTROL_SOFT_RESET_V1, {});
  if (!r) co_return Fail(std::move(r.error()));
  co_return Result<void>{};
}

Task<Result<uint32_t>> ControlChannel::Send(Context ctx, Opcode op, std::span<const uint8_t> payload) {
  if (!HasMessageID(op)) co_return Failf("opcode {} cannot carry a reliable message", String(op));
  ControlPacket p;
  {
    std::lock_guard l(mu_);
    p.opcode = op;
    p.keyID = key_id_;
    p.localSession = local_;
    p.ackIDs = acks_.Take(kMessageAcks);
    p.ackRemoteSession = remote_;
    p.messageID = send_message_++;
    p.payload.assign(payload.begin(), payload.end());
    // The copy is stored under the lock that assigned the number and before the write, so a write
    // that fails still leaves the message for RetransmitPending.
    pending_[p.messageID] = p;
  }
  const uint32_t id = p.messageID;
  auto r = co_await write(std::move(ctx), std::move(p), WriteMode::closeOnCancel, false);
  if (!r) co_return Fail(std::move(r.error()));
  co_return id;
}

Task<Result<void>> ControlChannel::SendAck(Context ctx) {
  if (PendingACKs() == 0) co_return Result<void>{};
  // The gate is taken before the acknowledgements are, and write is told so through haveGate;
  // locking it again there would wait on itself.
  if (!co_await send_gate_.Lock()) co_return Fail(ErrCanceled());
  notify::AsyncMutex::Guard gate(&send_gate_);
  if (auto e = ctx.Err()) co_return Fail(*e);
  ControlPacket p;
  {
    std::lock_guard l(mu_);
    // Another send may have carried the acknowledgements away while this one waited for the gate,
    // so the count is tested again.
    if (acks_.Pending() == 0) co_return Result<void>{};
    p.opcode = Opcode::P_ACK_V1;
    p.keyID = key_id_;
    p.localSession = local_;
    p.ackIDs = acks_.Take(crypt_ ? kMaxAcks : kMessageAcks);
    p.ackRemoteSession = remote_;
  }
  co_return co_await write(std::move(ctx), std::move(p), WriteMode::closeOnCancel, true);
}

Task<Result<void>> ControlChannel::RetransmitPending(Context ctx) {
  std::vector<ControlPacket> copies;
  {
    std::lock_guard l(mu_);
    if (pending_.empty()) co_return Result<void>{};
    // Taken once and put on every copy, so each retransmitted packet carries the same
    // acknowledgements, and losing one copy need not lose them. The remote session is refreshed as
    // well, because the first reset was built before it was known.
    const auto acks = acks_.Take(kMessageAcks);
    for (const auto& [id, p] : pending_) {
      ControlPacket c = p;
      c.ackIDs = acks;
      c.ackRemoteSession = remote_;
      copies.push_back(std::move(c));
    }
  }
  for (auto& c : copies)
    if (auto r = co_await write(ctx, std::move(c), WriteMode::allowActiveStop, false); !r) co_return r;
  co_return Result<void>{};
}

// Sends one packet, with the gate held from the choice of packet id to the end of the link write,
// so ids reach the link in order. The write can be stopped by the caller, by interruptWrite or by
// the write deadline.
Task<Result<void>> ControlChannel::write(Context ctx, ControlPacket p, WriteMode mode, bool haveGate) {
  std::optional<notify::AsyncMutex::Guard> gate;
  if (!haveGate) {
    if (!co_await send_gate_.Lock()) co_return Fail(ErrCanceled());
    gate.emplace(&send_gate_);
    if (auto e = ctx.Err()) co_return Fail(*e);
  }
  uint32_t packetID = 0, netTime = 0;
  auto [wctx, cancel] = WithCancelCause(ctx);
  uint64_t generation = 0;
  {
    std::lock_guard l(mu_);
    if (crypt_) {
      // The id must not wrap to zero and repeat under the same time, so the channel refuses to
      // send at the last value.
      if (send_packet_id_ == 0xFFFFFFFFu)
        co_return Fail(Error("openvpn control packet id exhausted; new session required"));
      // The time is fixed at the first protected write, in whole seconds, and stays the same for
      // later packets.
      if (send_packet_time_ == 0) send_packet_time_ = static_cast<uint32_t>(clock_() / 1'000'000'000);
    }
    packetID = ++send_packet_id_;
    netTime = send_packet_time_;
    generation = ++write_generation_;
    write_cancel_ = std::make_shared<CancelCauseFunc>(std::move(cancel));
    scheduleWriteDeadlineLocked();
  }
  // Releases the write's context. The generation check keeps it from clearing a cancel function
  // that belongs to a later write.
  auto finish = [this, generation] {
    std::lock_guard l(mu_);
    if (write_generation_ == generation && write_cancel_) {
      (*write_cancel_)(ErrCanceled());
      write_cancel_.reset();
    }
  };
  auto encoded = Encode(p, crypt_.get(), crypt_ ? packetID : 0, netTime);
  if (!encoded) {
    finish();
    co_return Fail(std::move(encoded.error()));
  }
  // A deadline that has already passed cancels the context while the write is being set up, so the
  // cause is reported before the link is touched.
  if (wctx.Done()) {
    auto cause = wctx.Cause().value_or(ErrCanceled());
    finish();
    co_return Fail(cause);
  }
  // The wrapped client key follows the encoded packet as plain trailing bytes, so it is added
  // after Encode. A retransmitted first reset keeps its opcode and number and gets the key again.
  if (v2_ && p.opcode == Opcode::P_CONTROL_HARD_RESET_CLIENT_V3 && p.messageID == 0) {
    const Bytes wkc = v2_->WrappedClientKey();
    encoded->insert(encoded->end(), wkc.begin(), wkc.end());
  }
  auto r = mode == WriteMode::closeOnCancel ? co_await io_->WritePacket(wctx, std::move(*encoded))
                                            : co_await io_->WritePacketAllowActiveStop(wctx, std::move(*encoded));
  std::optional<Error> cause;
  // The cause has to be read before finish, which cancels the context itself. When the caller's
  // context has ended, its cause wins over that of the deadline or an interruption.
  if (!r && wctx.Done() && !ctx.Done()) cause = wctx.Cause();
  if (!r && ctx.Done()) cause = ctx.Cause();
  finish();
  if (r) co_return Result<void>{};
  if (cause) co_return Fail(*cause);
  // A dropped packet counts as sent; a reliable message is still in pending_ and can be sent
  // again.
  if (IsPacketDropped(r.error())) co_return Result<void>{};
  co_return r;
}

Result<void> ControlChannel::checkReplayLocked(uint32_t packetID, uint32_t netTime) {
  return replay_.Check(packetID, netTime, now());
}

// Returns the next message in order. Normal mode sets a soft reset aside and goes on, while
// softReset mode returns it. Packets that fail a check are skipped without ending the read.
Task<Result<ReceivedControl>> ControlChannel::read(Context ctx, Mode mode) {
  for (;;) {
    if (auto e = ctx.Err()) co_return Fail(*e);
    {
      std::lock_guard l(mu_);
      // A message stored earlier may have become the next one due, so the store is tried before
      // the link.
      if (auto it = recv_pending_.find(recv_message_); it != recv_pending_.end()) {
        ControlPacket p = std::move(it->second);
        recv_pending_.erase(it);
        if (mode == Mode::normal) {
          ++recv_message_;
          co_return ReceivedControl{std::move(p), std::chrono::steady_clock::now()};
        }
        const bool soft = p.opcode == Opcode::P_CONTROL_SOFT_RESET_V1;
        if (p.localSession == remote_ &&
            ((soft && p.keyID == NextKeyID(key_id_) && p.messageID == 0) || (!soft && p.keyID == key_id_))) {
          if (!soft) ++recv_message_;
          co_return ReceivedControl{std::move(p), std::chrono::steady_clock::now()};
        }
        continue;
      }
    }
    auto raw = co_await readLink(ctx);
    if (!raw) co_return Fail(std::move(raw.error()));
    auto d = DecodeControlPacket(crypt_.get(), *raw);
    if (!d) continue;
    ControlPacket& p = d->packet;
    if (Zero(p.localSession)) continue;
    // Acknowledgements meant for another session must not clear messages of this one.
    if (!p.ackIDs.empty() && p.ackRemoteSession != local_) continue;
    std::unique_lock l(mu_);
    bool replayChecked = false;
    // The first server reset with the current key id and message number 0 fixes the remote
    // session. With protection on it must pass the replay check before it is adopted.
    if (Zero(remote_)) {
      if (IsServerReset(p.opcode) && p.keyID == key_id_ && p.messageID == 0) {
        if (crypt_ && !checkReplayLocked(d->packetID, d->netTime)) continue;
        // Keeps this packet from going through the replay check a second time further down.
        replayChecked = true;
        remote_ = p.localSession;
        if (auto* mux = dynamic_cast<PacketMux*>(io_.get())) mux->markInitialPacketReceived();
      }
    }
    if (Zero(remote_) || remote_ != p.localSession) continue;
    const bool softForNext =
        p.opcode == Opcode::P_CONTROL_SOFT_RESET_V1 && p.keyID == NextKeyID(key_id_) && p.messageID == 0;
    const auto stamp = std::chrono::steady_clock::now();
    if (mode == Mode::normal) {
      if (p.opcode == Opcode::P_CONTROL_SOFT_RESET_V1) {
        if (!softForNext) continue;
        if (crypt_ && !replayChecked && !checkReplayLocked(d->packetID, d->netTime)) continue;
        for (auto id : p.ackIDs) pending_.erase(id);
        // Only the first one is kept, for waitForSoftReset; repeats are dropped.
        if (!pending_soft_reset_) pending_soft_reset_ = ReceivedControl{std::move(p), stamp};
        continue;
      }
      if (p.keyID != key_id_) continue;
      if (crypt_ && !replayChecked && !checkReplayLocked(d->packetID, d->netTime)) continue;
    } else {
      if (!softForNext && (p.opcode == Opcode::P_CONTROL_SOFT_RESET_V1 || p.keyID != key_id_)) continue;
      if (crypt_ && !replayChecked && !checkReplayLocked(d->packetID, d->netTime)) continue;
      // Message 0 of the next key id is not part of the current numbering, so it is returned
      // without queueing an acknowledgement or moving recv_message_.
      if (softForNext) co_return ReceivedControl{std::move(p), stamp};
    }
    for (auto id : p.ackIDs) pending_.erase(id);
    if (p.opcode == Opcode::P_ACK_V1) continue;
    const uint32_t m = p.messageID, r = recv_message_;
    // The signed difference stays correct across wraparound: m = 2 with r = 5 gives -3, an old
    // message. It is acknowledged again because the peer may have missed the first
    // acknowledgement.
    if (static_cast<int32_t>(m - r) < 0) {
      ackLocked(m);
      continue;
    }
    if (m == r) {
      ackLocked(m);
      ++recv_message_;
      co_return ReceivedControl{std::move(p), stamp};
    }
    if (recv_pending_.count(m)) {
      ackLocked(m);
      continue;
    }
    // With r = 5, messages 6 to 16 are stored and acknowledged early. One further ahead gets no
    // acknowledgement, so the peer still has reason to resend it.
    if (m - r < kRecvWindow && recv_pending_.size() < kRecvWindow) {
      recv_pending_[m] = std::move(p);
      ackLocked(m);
    }
  }
}

Task<Result<ReceivedControl>> ControlChannel::Read(Context ctx) { return read(std::move(ctx), Mode::normal); }

// Uses a reset that a normal read set aside, if it still fits the next key id, and otherwise reads
// until one arrives.
Task<Result<ReceivedControl>> ControlChannel::waitForSoftReset(Context ctx) {
  {
    std::lock_guard l(mu_);
    if (pending_soft_reset_) {
      auto p = std::move(*pending_soft_reset_);
      pending_soft_reset_.reset();
      if (p.packet.keyID == NextKeyID(key_id_) && p.packet.messageID == 0) co_return p;
    }
  }
  for (;;) {
    auto r = co_await read(ctx, Mode::softReset);
    if (!r) co_return r;
    if (r->packet.opcode == Opcode::P_CONTROL_SOFT_RESET_V1) co_return r;
    // This message is already counted as received and will not be delivered again, so its payload
    // is parked before the wait gives up.
    if (r->packet.opcode == Opcode::P_CONTROL_V1 && !r->packet.payload.empty()) {
      std::lock_guard l(mu_);
      parked_tls_.push_back(std::move(r->packet.payload));
      co_return Fail(ErrParkedTLSControlPayload());
    }
    std::lock_guard l(mu_);
    ack_signal_ = true;
    ack_waiters_.WakeAll();
  }
}

// Empties what is ready without touching the link: parked payloads first, as they were received
// earlier, then stored messages up to the first gap. With recv_message_ at 5 and 5, 6 and 8
// stored, it returns 5 and 6 and leaves 8.
std::vector<ControlPacket> ControlChannel::ReadAll() {
  std::lock_guard l(mu_);
  std::vector<ControlPacket> out;
  for (auto& b : parked_tls_) {
    ControlPacket p;
    p.opcode = Opcode::P_CONTROL_V1;
    p.payload = std::move(b);
    out.push_back(std::move(p));
  }
  parked_tls_.clear();
  for (auto it = recv_pending_.find(recv_message_); it != recv_pending_.end(); it = recv_pending_.find(recv_message_)) {
    out.push_back(std::move(it->second));
    recv_pending_.erase(it);
    ++recv_message_;
  }
  return out;
}

}  // namespace zelk::transport::openvpn
