/*
 * Carries UDP associations over one QUIC connection, with a 16-bit ID standing for each address.
 * ConnState owns what the associations share: the send IDs in use and a table from received ID to
 * association and address, filled by control messages and read by the datagram and stream loops.
 * Packets may overtake the control message that explains their ID, so datagrams are parked in the
 * table and streams wait on a signal. An Association registers an ID on its control stream before
 * first using it, and Close gives its IDs back.
 */
#include "kernel/transport/shadowquic/conn_state.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/transport/quic/connection.h"
#include "kernel/transport/tuic/types/on_strand.h"

namespace zelk::shadowquic {
namespace {

namespace types = tuic::types;

// The bytes are taken by value, so they live in the coroutine frame until it has run on the
// strand.
netio::Task<Result<void>> SendOn(std::shared_ptr<quic::Connection> c, std::vector<std::byte> d) {
  co_return c->SendDatagram(d);
}

netio::Task<Result<std::shared_ptr<quic::Stream>>> OpenOn(std::shared_ptr<quic::Connection> c, bool bidi) {
  co_return co_await c->OpenStream(bidi);
}

// Holds only a reference and a view, so the caller must keep both alive until it has awaited the
// result.
netio::Task<Result<void>> WriteAll(netio::Conn& c, std::span<const std::byte> b) {
  auto w = co_await c.Write(b);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

}  // namespace

Error ErrTooManyUDPContexts() { return Error("shadowquic: too many udp contexts"); }

std::shared_ptr<ConnState> ConnState::Start(QuicLive live) {
  auto s = std::make_shared<ConnState>(std::move(live));
  // Each loop holds a shared pointer to the state, which therefore lives at least until both loops
  // have ended.
  types::Detach(s->live_.strand, HandleDatagrams(s));
  types::Detach(s->live_.strand, HandleUniStreams(s));
  return s;
}

void ConnState::CloseWithError(uint64_t code, std::string reason) {
  End();
  types::CloseOn(live_, code, std::move(reason));
}

Result<uint16_t> ConnState::AllocSendID() {
  std::lock_guard lock(mu_);
  const uint16_t start = next_id_;
  // Tries the starting ID first and fails only when the counter comes back to it. With 7 and 8 in
  // use and next_id_ at 7, the result is 9 and next_id_ becomes 10. A released ID is thus not
  // reused until the counter comes round again.
  do {
    const uint16_t id = next_id_++;
    if (active_send_.insert(id).second) return id;
  } while (next_id_ != start);
  return Fail(ErrTooManyUDPContexts());
}

void ConnState::ReleaseSendIDs(const std::set<uint16_t>& ids) {
  std::lock_guard lock(mu_);
  for (uint16_t id : ids) active_send_.erase(id);
}

void ConnState::StoreRecv(uint16_t id, const std::shared_ptr<Association>& assoc, socks5::Addr form) {
  netio::Addr net = AddrToNetAddr(form);
  std::vector<ReceivedPacket> pending;
  {
    std::lock_guard lock(mu_);
    Slot& slot = recv_[id];
    // The ready signal is closed only for the first target; a later message for the same ID just
    // replaces the target.
    const bool had = slot.target.has_value();
    slot.target = RecvTarget{assoc, form, net};
    pending.swap(slot.pending);
    if (!had) slot.ready->Close();
  }
  for (ReceivedPacket& p : pending) {
    // Parked datagrams came in before their address was known, so it is filled in now. They are
    // offered after mu_ is released.
    p.addr = net;
    p.socksAddr = form;
    (void)assoc->Offer(std::move(p));
  }
}

void ConnState::RemoveRecvIDs(const Association* assoc, const std::set<uint16_t>& ids) {
  std::lock_guard lock(mu_);
  for (uint16_t id : ids) {
    auto it = recv_.find(id);
    // A slot without a target belongs to no association yet, and its parked packets stay.
    if (it == recv_.end() || !it->second.target) continue;
    // An ID that another live association has since taken over is left alone. The expired test
    // matters when Close runs from the destructor: the weak pointer can no longer be locked then,
    // so comparing pointers would not match.
    if (it->second.target->assoc.lock().get() == assoc || it->second.target->assoc.expired()) recv_.erase(it);
  }
}

netio::Task<Result<RecvTarget>> ConnState::WaitRecvTarget(uint16_t id) {
  for (;;) {
    std::shared_ptr<notify::Signal> ready;
    {
      std::lock_guard lock(mu_);
      // Creates the slot for an unknown ID, so that StoreRecv later finds the same signal to
      // close.
      Slot& slot = recv_[id];
      if (slot.target) co_return *slot.target;
      ready = slot.ready;
    }
    if (Done()) co_return Fail(ErrNetClosing());
    auto w = notify::Waker::Make();
    ready->Subscribe(w, 0);
    done_->Subscribe(w, 1);
    // The result is the tag given to Subscribe: 0 means the target has arrived and the loop reads
    // it under the lock, 1 means the connection is over.
    const int got = co_await w->Wait();
    ready->Unsubscribe(w.get());
    done_->Unsubscribe(w.get());
    if (got != 0) co_return Fail(ErrNetClosing());
  }
}

void ConnState::FeedDatagram(uint16_t id, ReceivedPacket packet) {
  std::shared_ptr<Association> to;
  {
    std::lock_guard lock(mu_);
    Slot& slot = recv_[id];
    if (slot.target) {
      to = slot.target->assoc.lock();
      // The ID is known but its association is gone, so the packet is dropped and not parked.
      if (!to) return;
      packet.addr = slot.target->net;
      packet.socksAddr = slot.target->addr;
    } else {
      // Once kMaxPending packets are parked, further ones for this ID are dropped, which bounds
      // the memory an unexplained ID can take.
      if (slot.pending.size() < kMaxPending) slot.pending.push_back(std::move(packet));
      return;
    }
  }
  (void)to->Offer(std::move(packet));
}

netio::Task<void> ConnState::HandleDatagrams(std::shared_ptr<ConnState> self) {
  for (;;) {
    auto d = co_await self->live_.conn->ReceiveDatagram();
    if (!d || self->Done()) break;
    if (d->size() < 2) continue;  // ErrInvalidDatagram: dropped
    // The ID is big-endian: bytes 01 02 give 258.
    const uint16_t id = uint16_t((*d)[0] << 8 | (*d)[1]);
    // Offset 2 skips the ID without copying the payload; packets read from streams use offset 0.
    self->FeedDatagram(id, ReceivedPacket{std::move(*d), 2, {}, {}});
  }
  self->End();
}

netio::Task<void> ConnState::HandleUniStreams(std::shared_ptr<ConnState> self) {
  for (;;) {
    auto s = co_await self->live_.conn->AcceptStream(false);
    if (!s || self->Done()) break;
    // Each stream gets its own task, so one that waits for its target does not hold up the others.
    types::Detach(self->live_.strand, HandleUniStream(self, std::move(*s)));
  }
  self->End();
}

netio::Task<void> ConnState::HandleUniStream(std::shared_ptr<ConnState> self, std::shared_ptr<quic::Stream> stream) {
  auto conn = types::NewQuicStreamConn(self->live_, std::move(stream));
  auto id = co_await ReadUint16(*conn);
  if (id) {
    // Looked up once for the whole stream: the ID is sent only at its head, and length-prefixed
    // packets follow. If the wait fails, the loop below is skipped.
    auto target = co_await self->WaitRecvTarget(*id);
    while (target) {
      auto length = co_await ReadUint16(*conn);
      if (!length) break;
      std::vector<uint8_t> buf(*length);
      if (auto r = co_await netio::ReadFull(*conn, std::as_writable_bytes(std::span(buf))); !r) break;
      // Locked anew for each packet and let go before the next read, so an idle stream does not
      // keep the association alive.
      auto assoc = target->assoc.lock();
      if (!assoc) break;
      (void)assoc->Offer(ReceivedPacket{std::move(buf), 0, target->net, target->addr});
    }
  }
  (void)conn->Close();  // stops the peer's sending too
}

std::shared_ptr<Association> Association::New(std::shared_ptr<ConnState> state, netio::ConnPtr control,
                                              bool stream_mode) {
  auto live = state->Live();
  auto a = std::make_shared<Association>(std::move(state), std::move(control),
                                         stream_mode ? Mode::kStream : Mode::kDatagram);
  // ReadControl receives a weak pointer and its own reference to the control stream, so a read in
  // progress does not extend the association's life.
  types::Detach(live.strand, ReadControl(a, a->control_));
  // The watcher holds the association only weakly: its user decides how long it lives.
  types::Detach(live.strand,
                [](std::weak_ptr<Association> weak, std::shared_ptr<notify::Signal> done,
                   std::shared_ptr<notify::Signal> closed) -> netio::Task<void> {
                  auto w = notify::Waker::Make();
                  done->Subscribe(w, 0);
                  // Subscribing to the association's own signal lets the watcher finish when the
                  // association closes before the connection does.
                  closed->Subscribe(w, 1);
                  const int got = co_await w->Wait();
                  done->Unsubscribe(w.get());
                  closed->Unsubscribe(w.get());
                  if (got == 0) {
                    if (auto a = weak.lock()) (void)a->Close();
                  }
                }(a, a->parent_->DoneSignal(), a->closed_));
  return a;
}

Association::~Association() {
  (void)Close();
  --alive_;
}

netio::Task<void> Association::ReadControl(std::weak_ptr<Association> weak, netio::ConnPtr control) {
  for (;;) {
    auto c = co_await ReadUDPControl(*control);
    auto self = weak.lock();
    if (!self) co_return;
    // The association lives no longer than its control stream: the end of the stream or a bad
    // message closes it.
    if (!c) {
      (void)self->Close();
      co_return;
    }
    {
      std::lock_guard lock(self->mu_);
      // Recorded before StoreRecv so that Close can find the ID and remove it from the shared
      // table.
      self->recv_id_set_.insert(c->id);
    }
    self->parent_->StoreRecv(c->id, self, std::move(c->addr));
  }
}

netio::Task<Result<ReceivedPacket>> Association::ReadPacket() { co_return co_await input_.Pop(); }

netio::Task<Result<netio::PacketConn::ReadResult>> Association::ReadFrom(std::span<std::byte> p) {
  auto packet = co_await input_.Pop();
  if (!packet) co_return Fail(packet.error());
  const auto data = packet->Data();
  // As with a UDP socket, the excess is lost: a 2000-byte packet read into 1500 bytes returns
  // 1500, and the rest is gone.
  const size_t n = std::min(p.size(), data.size());
  std::copy_n(data.begin(), n, p.begin());
  co_return ReadResult{n, std::move(packet->addr)};
}

netio::Task<Result<size_t>> Association::WriteTo(std::span<const std::byte> p, const netio::Addr& to) {
  if (p.size() > kMaxPacketPayload) co_return Fail(ErrPacketTooLarge());
  if (Closed()) co_return Fail(ErrNetClosing());
  const auto deadline = write_deadline_.load();
  // A stored 0 means no deadline. The check is made once, before sending, so a deadline does not
  // interrupt a write already under way.
  if (deadline != 0 && Clock::now().time_since_epoch().count() >= deadline) co_return Fail(ErrTimeout());
  auto form = AddrFromNetAddr(to);
  if (!form) co_return Fail(form.error());
  // One send at a time: otherwise two first packets to the same address could each allocate an ID,
  // and writes to a shared stream could interleave.
  co_await writing_.Lock();
  AsyncLockGuard guard(&writing_);
  if (auto r = co_await Send(std::move(*form), p); !r) co_return Fail(r.error());
  co_return p.size();
}

netio::Task<Result<void>> Association::Send(socks5::Addr form, std::span<const std::byte> p) {
  std::optional<uint16_t> id;
  {
    std::lock_guard lock(mu_);
    if (auto it = send_ids_.find(form); it != send_ids_.end()) id = it->second;
  }
  if (!id) {
    auto fresh = parent_->AllocSendID();
    if (!fresh) co_return Fail(fresh.error());
    auto message = EncodeUDPControl(form, *fresh);
    auto w = co_await WriteAll(*control_, *message);
    if (!w) {
      // The ID is stored in the maps only after the message was written, so on failure it is given
      // back here and the next packet starts afresh.
      parent_->ReleaseSendIDs({*fresh});
      co_return Fail(w.error());
    }
    std::lock_guard lock(mu_);
    send_ids_[form] = *fresh;
    send_id_set_.insert(*fresh);
    id = *fresh;
  }
  const auto& live = parent_->Live();
  if (mode_ == Mode::kStream) {
    netio::ConnPtr uni;
    {
      std::lock_guard lock(mu_);
      if (auto it = uni_streams_.find(form); it != uni_streams_.end()) uni = it->second;
    }
    if (!uni) {
      auto s = co_await types::OnStrand(live.strand, OpenOn(live.conn, false));
      if (!s) co_return Fail(s.error());
      uni = types::NewQuicStreamConn(live, std::move(*s));
      // The ID goes once at the head of the stream, which is kept for this address only if that
      // succeeds. The temporary buffer lasts until the awaited write is done.
      if (auto w = co_await WriteAll(*uni, EncodeUint16(*id)); !w) {
        (void)uni->Close();
        co_return Fail(w.error());
      }
      std::lock_guard lock(mu_);
      uni_streams_[form] = uni;
    }
    auto framed = EncodePacketStreamPayload(p);
    if (!framed) co_return Fail(framed.error());
    co_return co_await WriteAll(*uni, *framed);
  }
  // Two bytes of ID and then the payload, the layout HandleDatagrams takes apart; a 300-byte
  // packet becomes 302 bytes.
  std::vector<std::byte> datagram = EncodeUint16(*id);
  datagram.insert(datagram.end(), p.begin(), p.end());
  co_return co_await types::OnStrand(live.strand, SendOn(live.conn, std::move(datagram)));
}

Result<void> Association::Close() {
  // Makes a repeated Close harmless, as happens when the destructor follows an explicit one.
  if (closed_->Closed()) return {};
  closed_->Close();
  input_.Close();
  std::set<uint16_t> send, recv;
  std::map<socks5::Addr, netio::ConnPtr> unis;
  {
    // The containers are emptied under the lock and worked through after it, so mu_ is not held
    // while calling into the streams or the parent.
    std::lock_guard lock(mu_);
    send.swap(send_id_set_);
    recv.swap(recv_id_set_);
    unis.swap(uni_streams_);
    send_ids_.clear();
  }
  for (auto& [form, uni] : unis) (void)uni->CloseWrite();
  parent_->ReleaseSendIDs(send);
  parent_->RemoveRecvIDs(this, recv);
  return control_->Close();
}

Result<void> Association::SetReadDeadline(TimePoint t) {
  input_.SetReadDeadline(t);
  return {};
}

Result<void> Association::SetWriteDeadline(TimePoint t) {
  // A default TimePoint counts 0, which WriteTo reads as no deadline, so passing one clears it.
  write_deadline_.store(t.time_since_epoch().count());
  return {};
}

netio::ConnPtr NewStreamConn(const QuicLive& live, std::shared_ptr<quic::Stream> stream) {
  return types::NewQuicStreamConn(live, std::move(stream));
}

}  // namespace zelk::shadowquic
