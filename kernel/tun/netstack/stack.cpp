/*
 * Runs the packet side of a user-space IP stack: incoming packets are parsed before the lock is
 * taken, then handled as a batch under it, and go to TCP, to a UDP endpoint's queue, to the
 * datagram callback or to an echo reply. Outgoing packets meet in Emit, which bounds the out_
 * queue; from there either DeliverOut pushes them to the sink or ReadPackets hands them to a
 * waiting reader. The connection, listener, endpoint and output tables share mu_, and callbacks
 * run with it released. Close marks everything closed and wakes every waiter, which then finds the
 * flag on its next look.
 */
#include "kernel/tun/netstack/stack_impl.h"

#include <random>

#include "kernel/common/net/deadline/deadline.h"

namespace zelk::tun::netstack {

// Waits for the waker to fire and returns the index it fired with: 1 for `expired`, 2 for
// `closed`, or whatever another waking party gave. Either signal may be null. Only the signals are
// unsubscribed here; a caller that parked the waker in a wait list must remove it there itself,
// under the lock.
Task<int> Sleep(std::shared_ptr<notify::Waker> w, std::shared_ptr<notify::Signal> expired,
                std::shared_ptr<notify::Signal> closed) {
  if (expired) expired->Subscribe(w, 1);
  if (closed) closed->Subscribe(w, 2);
  const int index = co_await w->Wait();
  if (expired) expired->Unsubscribe(w.get());
  if (closed) closed->Unsubscribe(w.get());
  co_return index;
}

Error StackClosed() { return ErrNetClosing(); }

Result<void> CheckMTU(size_t mtu) {
  if (mtu < kMinMTU)
    return zelk::Fail(Errorf("MTU {} is below {}, the smallest the IP stack takes", mtu, kMinMTU));
  return {};
}

std::shared_ptr<Stack> Stack::New(Options options) {
  // An MTU that is too small is raised here, while SetMTU refuses it.
  options.mtu = std::max(options.mtu, kMinMTU);
  return std::make_shared<StackImpl>(std::move(options));
}

StackImpl::StackImpl(Options o) : options_(std::move(o)), mtu_(options_.mtu) {
  for (const auto& p : options_.local) {
    local_ips_.push_back(IP::From(api::Unmap(p.addr)));
  }
  std::random_device rd;
  next_port_ = rd();
}

StackImpl::~StackImpl() { Close(); }

Result<void> StackImpl::SetMTU(size_t mtu) {
  if (auto r = CheckMTU(mtu); !r) return r;
  std::lock_guard l(mu_);
  options_.mtu = mtu;
  mtu_.store(mtu, std::memory_order_relaxed);
  // Open connections follow it: the tunnel below drops a packet it cannot carry, and nothing
  // tells the stack so (no path MTU discovery).
  for (auto& [k, t] : tcbs_)
    if (t->peerMss != 0) t->mss = SegmentSize(*t);
  return {};
}

void StackImpl::Close() {
  // Declared outside the locked scope so that references to the connections, perhaps the last
  // ones, are dropped after mu_ is released.
  std::vector<std::shared_ptr<Tcb>> tcbs;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [k, t] : tcbs_) tcbs.push_back(t);
    for (auto& t : tcbs) {
      t->timer.Stop();
      // A connection that had already failed keeps its first reason.
      if (!t->failure) t->failure = StackClosed();
      t->state = TcpState::Closed;
      t->readers.WakeAll();
      t->writers.WakeAll();
      t->connecting.WakeAll();
    }
    tcbs_.clear();
    for (auto& [port, weak] : listeners_) {
      if (auto ls = weak.lock()) {
        ls->closed = true;
        ls->ready.clear();
        ls->waiters.WakeAll();
      }
    }
    listeners_.clear();
    for (auto& [port, ep] : udp_) {
      ep->closed = true;
      ep->queue.clear();
      ep->readers.WakeAll();
    }
    udp_.clear();
    out_.clear();
    out_bytes_ = 0;
    out_waiters_.WakeAll();
  }
}

Counters StackImpl::Stats() const {
  auto* self = const_cast<StackImpl*>(this);
  std::lock_guard l(self->mu_);
  return counters_;
}

buf::Buffer StackImpl::NewOutPacket(size_t ipLen) {
  // Reserving the front lets Emit put the vnet header directly before the IP bytes. The returned
  // buffer's Bytes() are exactly the ipLen bytes of the packet, still to be filled in.
  const size_t head = options_.headroom + (options_.segmentOffload ? kVnetHeaderSize : 0);
  auto b = buf::Buffer::New(head + ipLen + options_.tailroom);
  (void)b.Reserve(head);
  (void)b.Extend(ipLen);
  return b;
}

// Takes the lock held and returns with it released on every path. One thread delivers at a time,
// which keeps packets in order: a thread that finds delivering_ set leaves its packets in out_,
// and the loop of the delivering thread picks them up.
void StackImpl::DeliverOut(std::unique_lock<std::mutex>& l) {
  if (!options_.sink || delivering_ || out_.empty() || closed_) {
    l.unlock();
    return;
  }
  delivering_ = true;
  // The vector is borrowed from the member and put back at the end, so its capacity serves the
  // next delivery too.
  auto batch = std::move(delivery_);
  do {
    batch.assign(std::make_move_iterator(out_.begin()), std::make_move_iterator(out_.end()));
    out_.clear();
    out_bytes_ = 0;
    // The sink runs without the lock, so it may call back into the stack; mu_ is not recursive.
    l.unlock();
    options_.sink(batch);
    batch.clear();
    l.lock();
  } while (!out_.empty() && !closed_);
  delivery_ = std::move(batch);
  delivering_ = false;
  l.unlock();
}

void StackImpl::Emit(OutPacket packet, const VnetHeader* header) {
  if (closed_) return;
  if (options_.segmentOffload) {
    auto h = packet.head.ExtendHeader(kVnetHeaderSize);
    if (!h) return;
    EncodeVnetHeader(header ? *header : VnetHeader{}, *h);
  }
  // Super-packets of up to 64 KiB are held to what as many packets of the MTU would take.
  if (out_.size() >= options_.outQueue ||
      (options_.segmentOffload && !out_.empty() && out_bytes_ + packet.Len() > options_.outQueue * options_.mtu)) {
    ++counters_.outDropped;
    return;
  }
  ++counters_.packetsOut;
  out_bytes_ += packet.Len();
  out_.push_back(std::move(packet));
  out_waiters_.WakeAll();
}

// Appends up to `max` packets to `out` and returns how many, waiting while there are none. A
// closed stack or an abort is looked at before the queue, so either one wins over packets still
// waiting.
Task<Result<size_t>> StackImpl::ReadPackets(std::vector<buf::Buffer>& out, size_t max,
                                            std::shared_ptr<notify::Signal> abort) {
  auto self = shared_from_this();
  for (;;) {
    std::shared_ptr<notify::Waker> w;
    {
      std::lock_guard l(mu_);
      if (closed_) co_return zelk::Fail(StackClosed());
      if (abort && abort->Closed()) co_return zelk::Fail(Error("operation canceled", ErrorKind::kCanceled));
      if (!out_.empty()) {
        size_t n = 0;
        for (; n < max && !out_.empty(); ++n) {
          out_bytes_ -= out_.front().Len();
          out.push_back(std::move(out_.front().head));
          out_.pop_front();
        }
        co_return n;
      }
      // Parked under the same lock hold that saw the queue empty; Emit needs that lock to add a
      // packet, so its wake cannot fall between the check and the wait.
      w = Park(out_waiters_);
    }
    const int index = co_await Sleep(w, abort);
    std::lock_guard l(mu_);
    out_waiters_.Remove(w.get());
    if (index == notify::kCanceled) co_return zelk::Fail(Error("operation canceled", ErrorKind::kCanceled));
  }
}

void StackImpl::Unread(std::vector<buf::Buffer>& packets) {
  std::lock_guard l(mu_);
  if (closed_ || packets.empty()) return;
  // Walks backwards because each packet goes to the front: with C queued, giving back A, B pushes
  // B and then A, which leaves A, B, C. The queue limits are not applied here. On a closed stack
  // the packets stay with the caller.
  for (auto it = packets.rbegin(); it != packets.rend(); ++it) {
    OutPacket p;
    p.head = std::move(*it);
    out_bytes_ += p.Len();
    out_.push_front(std::move(p));
  }
  packets.clear();
  out_waiters_.WakeAll();
}

std::optional<IP> StackImpl::LocalFor(const IP& remote) const {
  for (const auto& ip : local_ips_)
    if (ip.v6 == remote.v6) return ip;
  return std::nullopt;
}

// Returns 0 when every port of the range is taken; callers must check for it.
uint16_t StackImpl::EphemeralPort(bool tcp) {
  // IANA's dynamic range, tried from a random start.
  constexpr uint32_t kFirst = 49152, kCount = 65536 - kFirst;
  for (uint32_t i = 0; i < kCount; ++i) {
    // For example, a next_port_ of 20000 gives 20000 % 16384 = 3616, so port 52768.
    const uint16_t port = static_cast<uint16_t>(kFirst + (next_port_++ % kCount));
    if (tcp) {
      if (listeners_.contains(port)) continue;
      auto it = std::find_if(tcbs_.begin(), tcbs_.end(), [&](const auto& e) { return e.first.localPort == port; });
      if (it == tcbs_.end()) return port;
    } else if (!udp_.contains(port)) {
      return port;
    }
  }
  return 0;
}

void StackImpl::Write(std::span<std::byte> bytes) {
  std::pair<Packet, Drop> parsed;
  parsed.second = Parse(bytes, parsed.first);
  InputBatch({&parsed, 1});
}

void StackImpl::DeliverDatagrams(std::vector<DatagramDue>& due) {
  for (auto& d : due) options_.datagrams(std::move(d.payload), std::move(d.from), std::move(d.to));
}

void StackImpl::WriteBatch(std::span<const std::span<std::byte>> packets) {
  // Checksums are checked before the lock is taken, as for one packet.
  std::vector<std::pair<Packet, Drop>> parsed(packets.size());
  for (size_t i = 0; i < packets.size(); ++i) parsed[i].second = Parse(packets[i], parsed[i].first);
  InputBatch(parsed);
}

void StackImpl::WriteBatch(std::span<const Incoming> packets) {
  std::vector<std::pair<Packet, Drop>> parsed(packets.size());
  for (size_t i = 0; i < packets.size(); ++i)
    parsed[i].second = Parse(packets[i].bytes, parsed[i].first, packets[i].checksumPartial);
  InputBatch(parsed);
}

// Handles the batch under one lock. Acknowledgements wait until every packet has been handled, so
// several segments of one connection can share one. Datagrams are swapped into a local list and
// delivered after the lock is gone, since a callback that answers through SendUDP takes it again.
void StackImpl::InputBatch(std::span<const std::pair<Packet, Drop>> parsed) {
  std::vector<DatagramDue> due;
  {
    SendingLock l(*this);
    for (const auto& [p, d] : parsed) Input(p, d);
    FlushAcks();
    due.swap(datagrams_due_);
  }
  DeliverDatagrams(due);
}

void StackImpl::FlushAcks() {
  for (auto& t : acks_due_)
    if (t->ackPending && !closed_) SendAck(*t);
  acks_due_.clear();
}

void StackImpl::Input(const Packet& p, Drop d) {
  if (closed_) return;
  // Counts every packet that reaches an open stack, including those dropped below.
  ++counters_.packetsIn;
  if (d != Drop::None ||
      (!options_.anyAddress && std::find(local_ips_.begin(), local_ips_.end(), p.dst) == local_ips_.end())) {
    ++counters_.dropped;
    return;
  }
  switch (p.proto) {
    case kProtoTCP:
      TcpInput(p);
      break;
    case kProtoUDP:
      UdpInput(p);
      break;
    default:
      if (!options_.anyAddress && IsEchoRequest(p)) {
        auto reply = NewOutPacket(p.bytes.size());
        std::memcpy(reply.Bytes().data(), p.bytes.data(), p.bytes.size());
        Packet r;
        // The copy is parsed anew because p refers to the request's bytes, and EchoReply needs a
        // Packet that refers to the reply's.
        if (Parse(reply.Bytes(), r) == Drop::None) {
          EchoReply(r);
          Emit(std::move(reply));
        }
      } else {
        ++counters_.dropped;
      }
  }
}

// UDP ---------------------------------------------------------------------------------------

void StackImpl::UdpInput(const Packet& p) {
  // The lookup is by port alone, so a bound endpoint takes the datagram before the callback is
  // considered, whatever its destination address.
  auto it = udp_.find(p.dstPort);
  if (it == udp_.end()) {
    if (options_.anyAddress && options_.datagrams) {
      auto payload = p.bytes.subspan(p.payload);
      DatagramDue d{buf::Buffer::New(payload.size()), netio::Addr::FromIP("udp", p.src.Addr(), p.srcPort),
                    netio::Addr::FromIP("udp", p.dst.Addr(), p.dstPort)};
      d.payload.Write(payload);
      datagrams_due_.push_back(std::move(d));
      return;
    }
    ++counters_.dropped;
    return;
  }
  auto& ep = *it->second;
  // A reader that falls this far behind loses datagrams, as a full socket buffer would.
  constexpr size_t kQueueLimit = 512;
  // The arriving datagram is the one dropped; the 512 already queued stay.
  if (ep.queue.size() >= kQueueLimit) {
    ++counters_.dropped;
    return;
  }
  auto payload = p.bytes.subspan(p.payload);
  UdpEndpoint::Datagram d{buf::Buffer::New(payload.size()), netio::Addr::FromIP("udp", p.src.Addr(), p.srcPort)};
  d.payload.Write(payload);
  ep.queue.push_back(std::move(d));
  ep.readers.WakeAll();
}

namespace {

// Holds the stack and its endpoint by shared pointer, so the stack lives at least as long as the
// connection. The endpoint is also held by udp_ until one side closes it.
class UdpConn final : public deadline::WithPipeDeadlines<netio::PacketConn> {
 public:
  UdpConn(std::shared_ptr<StackImpl> s, std::shared_ptr<UdpEndpoint> ep) : s_(std::move(s)), ep_(std::move(ep)) {}
  ~UdpConn() override { (void)Close(); }

  Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override {
    auto s = s_;
    auto ep = ep_;
    for (;;) {
      // Fetched on each round, so a wait started after a deadline change uses the current signal.
      auto expired = read_deadline_.Wait();
      std::shared_ptr<notify::Waker> w;
      {
        std::lock_guard l(s->mu_);
        if (ep->closed) co_return zelk::Fail(ErrNetClosing());
        if (!ep->queue.empty()) {
          auto d = std::move(ep->queue.front());
          ep->queue.pop_front();
          // A datagram longer than p is cut to fit and its rest is lost with d.
          const size_t n = d.payload.Read(p);
          co_return ReadResult{n, std::move(d.from)};
        }
        // Checked after the queue, so a datagram that has already arrived is returned even past
        // the deadline.
        if (expired->Closed()) co_return zelk::Fail(OpError("read", "udp", "", ErrTimeout()));
        w = Park(ep->readers);
      }
      const int index = co_await Sleep(w, expired);
      std::lock_guard l(s->mu_);
      ep->readers.Remove(w.get());
      if (index == notify::kCanceled) co_return zelk::Fail(Error("operation canceled", ErrorKind::kCanceled));
    }
  }

  // Never waits: a datagram the tunnel cannot take is dropped, so the write deadline has nothing to end.
  Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override { co_return Send(p, to); }

  Result<void> Close() override {
    std::lock_guard l(s_->mu_);
    if (ep_->closed) return {};
    ep_->closed = true;
    ep_->queue.clear();
    ep_->readers.WakeAll();
    auto it = s_->udp_.find(ep_->port);
    // Erases the port only while it still belongs to this endpoint.
    if (it != s_->udp_.end() && it->second == ep_) s_->udp_.erase(it);
    return {};
  }

  netio::Addr LocalAddr() const override {
    std::lock_guard l(s_->mu_);
    if (s_->local_ips_.empty()) return {};
    return netio::Addr::FromIP("udp", s_->local_ips_.front().Addr(), ep_->port);
  }

 private:
  Result<size_t> Send(std::span<const std::byte> p, const netio::Addr& to) {
    if (!to.ip) return zelk::Fail(Error("udp: destination is not an IP address", ErrorKind::kInvalidArgument));
    const IP dst = IP::From(api::Unmap(*to.ip));
    SendingLock l(*s_);
    if (ep_->closed) return zelk::Fail(ErrNetClosing());
    auto src = s_->LocalFor(dst);
    if (!src) return zelk::Fail(Errorf("udp: no local address for {}", to.String()));
    if (auto r = s_->EmitUDP(p, *src, ep_->port, dst, to.port); !r) return zelk::Fail(r.error());
    // Success means the datagram was built and given to Emit, which may still have dropped it on a
    // full queue; only outDropped shows that.
    return p.size();
  }

  std::shared_ptr<StackImpl> s_;
  std::shared_ptr<UdpEndpoint> ep_;
};

}  // namespace

Result<void> StackImpl::SendUDP(std::span<const std::byte> payload, const netio::Addr& from, const netio::Addr& to) {
  if (!to.ip) return zelk::Fail(Error("udp: destination is not an IP address", ErrorKind::kInvalidArgument));
  const IP dst = IP::From(api::Unmap(*to.ip));
  auto src = ReplySource(from, dst);
  if (!src) return zelk::Fail(src.error());
  SendingLock l(*this);
  if (closed_) return zelk::Fail(StackClosed());
  return EmitUDP(payload, *src, from.port, dst, to.port);
}

// Needs the lock held. Nothing is fragmented: headers and payload must fit the MTU together, so
// with 28 bytes of headers an MTU of 1500 takes at most 1472 bytes of payload.
Result<void> StackImpl::EmitUDP(std::span<const std::byte> payload, const IP& src, uint16_t srcPort, const IP& dst,
                                uint16_t dstPort) {
  const size_t total = UDPHeadroom(dst.v6) + payload.size();
  if (total > options_.mtu) return zelk::Fail(Error("udp: message too long", ErrorKind::kInvalidArgument));
  auto pkt = NewOutPacket(total);
  // An empty datagram is valid, and its bytes may have no address.
  if (!payload.empty()) std::memcpy(pkt.Bytes().data() + UDPHeadroom(dst.v6), payload.data(), payload.size());
  BuildUDP(pkt.Bytes(), payload.size(), src, srcPort, dst, dstPort);
  Emit(std::move(pkt));
  return {};
}

Result<netio::PacketConnPtr> StackImpl::ListenUDP(uint16_t port) {
  std::lock_guard l(mu_);
  if (closed_) return zelk::Fail(StackClosed());
  if (port == 0) port = EphemeralPort(false);
  // A port still 0 here means the ephemeral range is exhausted, which is reported as an address in
  // use.
  if (port == 0 || udp_.contains(port)) return zelk::Fail(Errorf("listen udp :{}: address already in use", port));
  auto ep = std::make_shared<UdpEndpoint>();
  ep->port = port;
  udp_[port] = ep;
  return std::make_shared<UdpConn>(shared_from_this(), std::move(ep));
}

}  // namespace zelk::tun::netstack
