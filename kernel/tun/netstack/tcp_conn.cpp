// TCP connections and listeners of the stack as netio connections: reads take bytes out of
// the receive queue (and reopen the window), writes put bytes into the send queue as it
// drains; both wait on the connection's wait lists with the stack's mutex released.
#include "kernel/common/net/deadline/deadline.h"
#include "kernel/tun/netstack/stack_impl.h"

namespace zelk::tun::netstack {
namespace {

// Gives coroutine callers a blocking style of access to the Tcb records that the stack's packet
// and timer code changes. Dialing and accepting both end in MakeConn, which wraps a Tcb in a
// TcpConn. Each waiting operation is a loop: test the state under the mutex, park a waker under
// that same lock, sleep with it released, then relock, remove the waker and test again. A wake is
// therefore only a hint, and the state found under the lock decides the outcome.
Error TcpCanceled() { return Error("operation canceled", ErrorKind::kCanceled); }

class TcpConn final : public deadline::WithPipeDeadlines<netio::Conn> {
 public:
  TcpConn(std::shared_ptr<StackImpl> s, std::shared_ptr<Tcb> t)
      : s_(std::move(s)),
        t_(std::move(t)),
        local_(netio::Addr::FromIP("tcp", t_->key.localIp.Addr(), t_->key.localPort)),
        remote_(netio::Addr::FromIP("tcp", t_->key.remoteIp.Addr(), t_->key.remotePort)) {}
  // The stack's table can keep the Tcb after this object is gone, so dropping the last handle has
  // to close the connection explicitly.
  ~TcpConn() override { (void)Close(); }

  Task<Result<size_t>> Read(std::span<std::byte> p) override {
    auto s = s_;
    auto t = t_;
    for (;;) {
      // Fetched once per turn, so the signal tested under the lock is the same one slept on.
      auto expired = read_deadline_.Wait();
      std::shared_ptr<notify::Waker> w;
      {
        SendingLock l(*s);
        if (t->appClosed) co_return zelk::Fail(ErrNetClosing());
        // Buffered bytes come before failure, end of stream and timeout, so data that arrived
        // ahead of any of these is still delivered.
        if (!t->recvBuf.Empty()) {
          const size_t n = std::min(p.size(), t->recvBuf.Size());
          t->recvBuf.Peek(0, p.first(n));
          t->recvBuf.Consume(n);
          s->AfterRead(*t);
          if (t->recvBuf.Empty()) s->ArmIdle(t);
          co_return n;
        }
        if (t->failure) co_return zelk::Fail(*t->failure);
        if (t->rcvFin || t->state == TcpState::Closed) co_return zelk::Fail(ErrEOF());
        if (expired->Closed()) co_return zelk::Fail(OpError("read", "tcp", remote_.String(), ErrTimeout()));
        // Parked before the lock is released: a segment arriving between the tests above and the
        // sleep finds the waker and wakes it.
        w = Park(t->readers);
      }
      const int index = co_await Sleep(w, expired);
      std::lock_guard l(s->mu_);
      t->readers.Remove(w.get());
      // Only cancellation ends the read here. An expired deadline goes round once more, so bytes
      // that came in at the same moment win over the timeout.
      if (index == notify::kCanceled) co_return zelk::Fail(TcpCanceled());
    }
  }

  Task<Result<size_t>> Write(std::span<const std::byte> p) override { return Send(p, nullptr); }

  // A buffer the send queue keeps as it is goes in whole, with no copy, once there is room for
  // all of it; any other is copied in as Write does.
  Task<Result<void>> WriteBuffer(buf::Buffer b) override {
    if (b.IsEmpty()) co_return Result<void>{};
    // A buffer larger than the queue's capacity would never fit whole and would wait forever, so
    // it takes the copying path, which goes in by pieces.
    const bool whole = SendQueue::Keeps(b) && b.Len() <= t_->sendBuf.Capacity();
    auto n = co_await Send(b.Bytes(), whole ? &b : nullptr);
    if (!n) co_return zelk::Fail(std::move(n.error()));
    co_return Result<void>{};
  }

  Result<void> Close() override {
    SendingLock l(*s_);
    auto& t = *t_;
    // Makes a second call harmless, such as the destructor's after an explicit Close.
    if (t.appClosed) return {};
    t.appClosed = true;
    // Nobody can read any more, so received bytes are dropped; the send queue is left as it is.
    t.recvBuf.Consume(t.recvBuf.Size());
    t.outOfOrder.clear();
    t.outOfOrderBytes = 0;
    if (t.state == TcpState::Established || t.state == TcpState::CloseWait) {
      t.finQueued = true;
      s_->Output(t);
    } else if (t.state == TcpState::FinWait2) {
      // Our FIN is already acknowledged and only the peer's is awaited, which may never come, so a
      // 30-second timer is set.
      s_->ArmTimer(t_, std::chrono::seconds(30));
    }
    // Sleeping reads and writes wake, find appClosed set and return the closed error.
    t.readers.WakeAll();
    t.writers.WakeAll();
    return {};
  }

  // The peer is reset once it has acknowledged everything written (the stack holds the
  // connection until then, or until its retransmissions give up); at once when it has. A
  // connection whose FIN is out already, or that is not up, is closed as by Close.
  Result<void> CloseWithReset() override {
    {
      SendingLock l(*s_);
      auto& t = *t_;
      if (t.appClosed) return {};
      if (t.state == TcpState::Established || t.state == TcpState::CloseWait) {
        t.appClosed = true;
        t.recvBuf.Consume(t.recvBuf.Size());
        t.outOfOrder.clear();
        t.outOfOrderBytes = 0;
        // Nothing queued and nothing in flight. With sndUna at 1001 and sndMax at 1101, 100
        // sequence numbers are still unacknowledged, so the reset is queued instead.
        if (t.sendBuf.Empty() && t.sndUna == t.sndMax) {
          s_->SendReset(t.key.localIp, t.key.localPort, t.key.remoteIp, t.key.remotePort, t.sndNxt, t.rcvNxt, true);
          s_->Remove(t);
        } else {
          t.resetQueued = true;
          s_->Output(t);
        }
        t.readers.WakeAll();
        t.writers.WakeAll();
        return {};
      }
    }
    // The block above has released the lock, which Close takes for itself, and has left appClosed
    // unset, so Close does its full work.
    return Close();
  }

  Result<void> CloseWrite() override {
    SendingLock l(*s_);
    auto& t = *t_;
    if (t.appClosed) return zelk::Fail(ErrNetClosing());
    if (t.state == TcpState::Established || t.state == TcpState::CloseWait) {
      // appClosed stays unset, so reads continue. Writers woken below find finQueued and fail
      // instead of waiting for room.
      t.finQueued = true;
      s_->Output(t);
    }
    t.writers.WakeAll();
    return {};
  }
  bool SupportsCloseWrite() const override { return true; }

  netio::Addr LocalAddr() const override { return local_; }
  netio::Addr RemoteAddr() const override { return remote_; }

 private:
  // Puts p into the send queue as it drains, or, given `whole` (p's buffer), that buffer as it
  // is once all of it fits; returns p.size().
  Task<Result<size_t>> Send(std::span<const std::byte> p, buf::Buffer* whole) {
    auto s = s_;
    auto t = t_;
    // Carries over between turns: if 100 bytes are offered and 60 fit, the next turn pushes from
    // offset 60. Bytes already pushed stay queued if a later turn fails.
    size_t done = 0;
    for (;;) {
      auto expired = write_deadline_.Wait();
      std::shared_ptr<notify::Waker> w;
      {
        SendingLock l(*s);
        if (auto e = Refused(*t)) co_return zelk::Fail(std::move(*e));
        if (whole) {
          // Take is all or nothing here, so done jumps from 0 to the full size.
          if (t->sendBuf.Take(*whole)) done = p.size();
        } else {
          done += t->sendBuf.Push(p.subspan(done));
        }
        if (done > 0) s->Output(*t);
        // Tested before the deadline, so a write that fits at once succeeds even when the deadline
        // has passed. An empty write returns 0 here.
        if (done == p.size()) co_return done;
        if (expired->Closed()) co_return zelk::Fail(OpError("write", "tcp", remote_.String(), ErrTimeout()));
        w = Park(t->writers);
      }
      const int index = co_await Sleep(w, expired);
      std::lock_guard l(s->mu_);
      t->writers.Remove(w.get());
      if (index == notify::kCanceled) co_return zelk::Fail(TcpCanceled());
    }
  }

  // Why the connection takes no more bytes, if it does not; under the stack's mutex.
  std::optional<Error> Refused(const Tcb& t) const {
    if (t.appClosed) return ErrNetClosing();
    // Comes before the state test so that the recorded cause, such as a timeout, is reported
    // rather than a broken pipe.
    if (t.failure) return *t.failure;
    if (t.finQueued || (t.state != TcpState::Established && t.state != TcpState::CloseWait))
      return OpError("write", "tcp", remote_.String(), Error("broken pipe", ErrorKind::kClosed));
    return std::nullopt;
  }

  // The order matters: the constructor reads t_ to build the two addresses, so t_ must be declared
  // ahead of them.
  std::shared_ptr<StackImpl> s_;
  std::shared_ptr<Tcb> t_;
  netio::Addr local_, remote_;
};

}  // namespace

netio::ConnPtr StackImpl::MakeConn(std::shared_ptr<Tcb> t) {
  return std::make_shared<TcpConn>(shared_from_this(), std::move(t));
}

Task<Result<netio::ConnPtr>> StackImpl::DialTCP(netio::Addr remote, std::shared_ptr<notify::Signal> abort) {
  auto self = shared_from_this();
  if (!remote.ip) co_return zelk::Fail(Errorf("connect: {} is not an IP address", remote.String()));
  const IP dst = IP::From(api::Unmap(*remote.ip));
  std::shared_ptr<Tcb> t;
  std::shared_ptr<notify::Waker> w;
  {
    SendingLock l(*this);
    if (closed_) co_return zelk::Fail(StackClosed());
    auto src = LocalFor(dst);
    if (!src) co_return zelk::Fail(Errorf("connect: no local address for {}", remote.String()));
    const uint16_t port = EphemeralPort(true);
    if (port == 0) co_return zelk::Fail(Error("connect: cannot assign requested address"));
    t = NewTcb();
    t->key = {*src, port, dst, remote.port};
    t->state = TcpState::SynSent;
    // Entered in the table before the SYN goes out, so the answer finds its connection.
    tcbs_[t->key] = t;
    SendSegment(*t, t->iss, 0, kTCPSyn);
    ArmTimer(t, RetransmitAfter(*t));
    w = Park(t->connecting);
  }
  for (;;) {
    const int index = co_await Sleep(w, abort);
    std::lock_guard l(mu_);
    t->connecting.Remove(w.get());
    // Tested before cancellation, so a handshake that completed just as the caller gave up still
    // yields a connection.
    if (t->state != TcpState::SynSent && t->state != TcpState::Closed) co_return MakeConn(t);
    if (t->failure) co_return zelk::Fail(*t->failure);
    if (index == notify::kCanceled || (abort && abort->Closed())) {
      // An abandoned handshake must leave the table, or its entry would remain with no owner.
      Remove(*t);
      co_return zelk::Fail(TcpCanceled());
    }
    if (t->state == TcpState::Closed) co_return zelk::Fail(Error("connect: connection refused", ErrorKind::kClosed));
    w = Park(t->connecting);
  }
}

Result<std::shared_ptr<Listener>> StackImpl::ListenTCP(uint16_t port) {
  std::lock_guard l(mu_);
  if (closed_) return zelk::Fail(StackClosed());
  if (port == 0) port = EphemeralPort(true);
  auto it = listeners_.find(port);
  // Port 0 at this point means no ephemeral port was free. An expired entry belongs to a listener
  // that is gone; it does not hold the port and is overwritten below.
  if (port == 0 || (it != listeners_.end() && !it->second.expired()))
    return zelk::Fail(Errorf("listen tcp :{}: address already in use", port));
  auto ls = std::make_shared<ListenerImpl>(shared_from_this(), port);
  listeners_[port] = ls;
  return ls;
}

Result<std::shared_ptr<Listener>> StackImpl::ListenAnyTCP() {
  std::lock_guard l(mu_);
  if (closed_) return zelk::Fail(StackClosed());
  if (!options_.anyAddress) return zelk::Fail(Error("listen tcp: the stack takes only its own addresses"));
  // Key 0 stands for the listener on any port. ListenTCP never registers 0, so the two cannot
  // collide.
  auto it = listeners_.find(0);
  if (it != listeners_.end() && !it->second.expired()) return zelk::Fail(Error("listen tcp: address already in use"));
  auto ls = std::make_shared<ListenerImpl>(shared_from_this(), 0);
  listeners_[0] = ls;
  return ls;
}

Task<Result<netio::ConnPtr>> ListenerImpl::Accept() {
  // Keeps the listener, and with it the wait list, alive while this coroutine sleeps.
  auto self = shared_from_this();
  auto s = stack_;
  for (;;) {
    std::shared_ptr<notify::Waker> w;
    {
      std::lock_guard l(s->mu_);
      if (closed) co_return zelk::Fail(ErrNetClosing());
      if (!ready.empty()) {
        auto t = std::move(ready.front());
        ready.pop_front();
        co_return s->MakeConn(std::move(t));
      }
      // With several accepts waiting, one that wakes to an empty queue simply parks again.
      w = Park(waiters);
    }
    const int index = co_await Sleep(w, nullptr);
    std::lock_guard l(s->mu_);
    waiters.Remove(w.get());
    if (index == notify::kCanceled) co_return zelk::Fail(TcpCanceled());
  }
}

void ListenerImpl::Close() {
  SendingLock l(*stack_);
  if (closed) return;
  closed = true;
  // These connections were never handed to a caller, so no one else would close them; each peer is
  // reset.
  for (auto& t : ready) {
    stack_->SendReset(t->key.localIp, t->key.localPort, t->key.remoteIp, t->key.remotePort, t->sndNxt, t->rcvNxt, true);
    stack_->Remove(*t);
  }
  ready.clear();
  auto it = stack_->listeners_.find(port_);
  // Erased only while the entry still points at this listener, so another one registered on the
  // port keeps its place.
  if (it != stack_->listeners_.end() && it->second.lock().get() == this) stack_->listeners_.erase(it);
  waiters.WakeAll();
}

}  // namespace zelk::tun::netstack
