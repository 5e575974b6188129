/*
 * Shares one packet link between many readers and writers. Run is the only reader of the link and
 * sorts packets by opcode into a control and a data queue, both bounded, from which the read calls
 * take them. Writes pass a gate that admits one at a time, control before data. mu_ guards the
 * queues and the closing state, gate_mu_ the gate. The first close fixes the error that later
 * calls report, and done_ wakes whatever is waiting.
 */
#include "kernel/transport/openvpn/mux.h"

#include <cctype>

namespace zelk::transport::openvpn {
namespace {

// Compares whole messages down the tree of causes, so a wrapped sentinel is still found.
bool WrapsMessage(const Error& e, std::string_view text) {
  if (e.Message() == text) return true;
  for (const auto& c : e.Causes())
    if (c && WrapsMessage(*c, text)) return true;
  return false;
}

bool Unreachable(const Error& e) {
  std::string m = e.Message();
  for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (m.find("network is unreachable") != std::string::npos) return true;
  for (const auto& c : e.Causes())
    if (c && Unreachable(*c)) return true;
  return false;
}

Error ContextError(const Context& ctx) { return ctx.Err().value_or(ErrCanceled()); }

// Packets taken from the link at once: what a burst left waiting goes to the queues together.
constexpr size_t kReadBatch = 32;

}  // namespace

Error ErrRetransmitterStopped() { return Error("openvpn control retransmitter stopped"); }

// The mux must be owned by a shared_ptr: its tasks call shared_from_this to stay alive while
// suspended.
std::shared_ptr<PacketMux> PacketMux::New(PacketIOPtr io, size_t controlCap, size_t dataCap) {
  return std::make_shared<PacketMux>(std::move(io), controlCap, dataCap);
}

// A capacity of 0 would admit no packet and hold Run at its first one until the mux closes.
PacketMux::PacketMux(PacketIOPtr io, size_t controlCap, size_t dataCap) : io_(std::move(io)) {
  control_.capacity = controlCap;
  data_.capacity = dataCap;
}

// Waits for the first of three events and tells which: 0 for the queue or gate that w was added
// to, 1 for the end of ctx, 2 for the closing of the mux.
Task<int> PacketMux::Await(std::shared_ptr<notify::Waker> w, const Context& ctx) {
  done_->Subscribe(w, 2);
  AfterFuncStop stop;
  if (ctx.CanEnd()) stop = ctx.AfterFunc([w] { w->Wake(1); });
  const int index = co_await w->Wait();
  (void)stop();
  done_->Unsubscribe(w.get());
  co_return index;
}

// A full queue makes the loop wait, not drop: until there is room, no further packet of either
// kind is read from the link.
Task<void> PacketMux::Run() {
  auto self = shared_from_this();
  std::vector<Bytes> batch;
  for (;;) {
    batch.clear();
    auto r = co_await io_->ReadPackets(batch, kReadBatch);
    for (auto& p : batch) {
      // An empty datagram has no opcode byte to look at.
      if (p.empty()) continue;
      Queue& q = IsControl(OpcodeOf(p[0])) ? control_ : data_;
      for (;;) {
        auto w = notify::Waker::Make();
        {
          std::lock_guard l(mu_);
          if (closed_) co_return;
          if (q.packets.size() < q.capacity) {
            q.packets.push_back(std::move(p));
            q.readers.WakeAll();
            break;
          }
          // Added under the same lock as the size check, so room made in between cannot be missed.
          q.room.Add(w, 0);
        }
        (void)co_await Await(w, Context::Background());
        // Why the wait ended does not matter here: the next round checks closed_ and the room
        // again.
        std::lock_guard l(mu_);
        q.room.Remove(w.get());
      }
    }
    // Handled after the batch, so packets read before the failure are queued first; draining then
    // lets readers still take them.
    if (!r) {
      closeWithErrorMode(std::move(r.error()), true);
      co_return;
    }
  }
}

Task<Result<Bytes>> PacketMux::ReadPacket(Context ctx) { return read(std::move(ctx), control_); }
Task<Result<Bytes>> PacketMux::ReadDataPacket(Context ctx) { return read(std::move(ctx), data_); }

// Waits for the first packet only, then adds what is queued already. With max 4 and 6 packets
// waiting it returns 4 and leaves 2.
Task<Result<void>> PacketMux::ReadDataPackets(Context ctx, std::vector<Bytes>& out, size_t max) {
  auto self = shared_from_this();
  auto first = co_await read(std::move(ctx), data_);
  if (!first) co_return Fail(std::move(first.error()));
  out.push_back(std::move(*first));
  std::lock_guard l(mu_);
  // Closed without draining since the first packet was taken: that one is still delivered, the
  // queued ones are not.
  if (closed_ && !drain_reads_) co_return Result<void>{};
  size_t n = 1;
  for (; n < max && !data_.packets.empty(); ++n) {
    out.push_back(std::move(data_.packets.front()));
    data_.packets.pop_front();
  }
  if (n > 1) data_.room.WakeAll();
  co_return Result<void>{};
}

// Called with mu_ held. After a failed link read the queue empties first and then gives the error;
// after other closes the error comes at once.
Result<Bytes> PacketMux::readAfterClose(Queue& q) {
  if (drain_reads_ && !q.packets.empty()) {
    Bytes b = std::move(q.packets.front());
    q.packets.pop_front();
    return b;
  }
  return Fail(close_err_);
}

Task<Result<Bytes>> PacketMux::read(Context ctx, Queue& q) {
  auto self = shared_from_this();
  for (;;) {
    auto w = notify::Waker::Make();
    {
      std::lock_guard l(mu_);
      if (closed_) co_return readAfterClose(q);
      if (!q.packets.empty()) {
        Bytes b = std::move(q.packets.front());
        q.packets.pop_front();
        q.room.WakeAll();
        co_return b;
      }
      q.readers.Add(w, 0);
    }
    const int index = co_await Await(w, ctx);
    {
      std::lock_guard l(mu_);
      q.readers.Remove(w.get());
    }
    // A close (2) goes round again instead, so that readAfterClose can hand out what is left.
    if (index == 1 || index == notify::kCanceled) co_return Fail(ContextError(ctx));
  }
}

// The packets live in these frames while write runs.
Task<Result<void>> PacketMux::WritePacket(Context ctx, Bytes packet) {
  co_return co_await write(std::move(ctx), std::span(&packet, 1), true, Cancel::closeOnActiveCancel);
}
Task<Result<void>> PacketMux::WritePacketAllowActiveStop(Context ctx, Bytes packet) {
  // Like WritePacket, except that a context ended by ErrRetransmitterStopped leaves the link open.
  co_return co_await write(std::move(ctx), std::span(&packet, 1), true, Cancel::allowActiveStop);
}
Task<Result<void>> PacketMux::WriteDataPacket(Context ctx, Bytes packet) {
  // The context counts only until the write starts; from then on the write runs to its end.
  co_return co_await write(std::move(ctx), std::span(&packet, 1), false, Cancel::noActiveCancel);
}
Task<Result<void>> PacketMux::WriteDataPackets(Context ctx, std::vector<Bytes> packets) {
  co_return co_await write(std::move(ctx), std::span(packets), false, Cancel::noActiveCancel);
}

Task<Result<void>> PacketMux::write(Context ctx, std::span<const Bytes> packets, bool control, Cancel policy) {
  auto self = shared_from_this();
  {
    std::lock_guard l(mu_);
    if (closed_) co_return Fail(close_err_);
  }
  auto ticket = co_await acquire(ctx, control);
  if (!ticket) {
    std::lock_guard l(mu_);
    // The reason for the close says more than the plain closing error from acquire.
    if (closed_) co_return Fail(close_err_);
    co_return Fail(std::move(ticket.error()));
  }
  // Passes the gate on at every return below. self is declared earlier and so outlives it.
  struct Release {
    PacketMux* m;
    Ticket t;
    ~Release() { m->release(t); }
  } release{this, *ticket};
  if (ctx.Done()) co_return Fail(ContextError(ctx));
  {
    std::lock_guard l(mu_);
    if (closed_) co_return Fail(close_err_);
  }

  // A control write cut short by its context can only end by closing the link under it.
  struct Watch {
    std::mutex mu;
    bool active = false;
  };
  auto watch = std::make_shared<Watch>();
  AfterFuncStop stopWatch;
  const bool watched = policy != Cancel::noActiveCancel && ctx.CanEnd();
  if (watched) {
    std::weak_ptr<PacketMux> weak = self;
    // Holds the mux weakly, so a long-lived context does not keep it alive.
    stopWatch = ctx.AfterFunc([weak, watch, ctx, policy] {
      {
        std::lock_guard l(watch->mu);
        if (!watch->active) return;
      }
      auto m = weak.lock();
      if (!m) return;
      Error cause = ctx.Cause().value_or(ContextError(ctx));
      if (policy == Cancel::allowActiveStop && WrapsMessage(cause, ErrRetransmitterStopped().Message())) return;
      m->closeWithErrorMode(std::move(cause), false);
    });
    // Checking ctx and setting active under one lock leaves no gap: a callback that ran earlier
    // found active false, but then ctx is already done here; a later one sees active true.
    std::unique_lock l(watch->mu);
    if (ctx.Done()) {
      l.unlock();
      (void)stopWatch();
      co_return Fail(ContextError(ctx));
    }
    watch->active = true;
  }
  auto w = packets.size() == 1 ? co_await io_->WritePacket(packets[0]) : co_await io_->WritePackets(packets);
  if (watched) {
    {
      std::lock_guard l(watch->mu);
      watch->active = false;
    }
    // A close that has begun holds the mux on the ending thread: it ends before this task
    // lets go of it, so the mux is not destroyed there.
    (void)stopWatch.StopAndWait();
  }
  {
    // If the link was closed under the write, the caller gets the cause of that close, not the
    // socket error it led to.
    std::lock_guard l(mu_);
    if (closed_) co_return Fail(close_err_);
  }
  if (w) co_return Result<void>{};
  if (!IsPacketDropped(w.error())) {
    closeWithErrorMode(w.error(), false);
    co_return Fail(std::move(w.error()));
  }
  // Before the server has answered, an unreachable network will not come back by itself.
  if (!initial_packet_received_.load()) {
    // PacketDropped puts the sentinel first and the real cause second.
    const auto& causes = w.error().Causes();
    const Error cause = causes.size() > 1 && causes[1] ? *causes[1] : Error("network is unreachable");
    if (Unreachable(cause)) {
      closeWithErrorMode(cause, false);
      co_return Fail(cause);
    }
  }
  co_return Fail(std::move(w.error()));
}

// An empty ticket means the gate was free and taken directly; otherwise the ticket is the waiter
// that was granted.
Task<Result<PacketMux::Ticket>> PacketMux::acquire(Context ctx, bool control) {
  auto self = shared_from_this();
  auto w = std::make_shared<WriteWaiter>();
  {
    std::lock_guard l(gate_mu_);
    if (!active_) {
      active_ = true;
      co_return Ticket{};
    }
    (control ? control_waiters_ : data_waiters_).push_back(w);
  }
  const int index = co_await Await(w->ready, ctx);
  if (index == 0) co_return w;
  // The grant may have come just as the wait ended for another reason; abandon settles which it
  // was.
  abandon(w);
  if (index == 2) co_return Fail(ErrNetClosing());
  co_return Fail(ContextError(ctx));
}

void PacketMux::release(const Ticket& t) {
  std::lock_guard l(gate_mu_);
  if (!t) {
    grantNextLocked();
  } else if (t->state == WriteWaiter::waiterGranted) {
    t->state = WriteWaiter::waiterDone;
    grantNextLocked();
  }
}

void PacketMux::abandon(const Ticket& w) {
  std::lock_guard l(gate_mu_);
  if (w->state == WriteWaiter::waiterWaiting) {
    control_waiters_.remove(w);
    data_waiters_.remove(w);
    w->state = WriteWaiter::waiterDone;
  } else if (w->state == WriteWaiter::waiterGranted) {
    w->state = WriteWaiter::waiterDone;
    grantNextLocked();
  }
}

// Called with gate_mu_ held. active_ stays true while the gate changes hands, so a newcomer cannot
// slip in. With D1, C1, D2 waiting, where C1 is control, the order is C1, D1, D2.
void PacketMux::grantNextLocked() {
  auto& list = !control_waiters_.empty() ? control_waiters_ : data_waiters_;
  if (list.empty()) {
    active_ = false;
    return;
  }
  Ticket next = std::move(list.front());
  list.pop_front();
  next->state = WriteWaiter::waiterGranted;
  next->ready->Wake(0);
}

Result<void> PacketMux::Close() {
  closeWithErrorMode(ErrNetClosing(), false);
  return {};
}

void PacketMux::closeWithErrorMode(Error err, bool drain) {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    close_err_ = err.Message().empty() ? ErrNetClosing() : std::move(err);
    drain_reads_ = drain;
  }
  // Outside mu_, which the woken tasks need. Closing the link also ends a read or write in
  // progress.
  done_->Close();
  (void)io_->Close();
}

Error PacketMux::terminalError() const {
  std::lock_guard l(mu_);
  return closed_ ? close_err_ : ErrNetClosing();
}

}  // namespace zelk::transport::openvpn
