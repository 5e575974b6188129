/*
 * Wraps datagram connections so that WaitReadFrom yields a pooled buffer with its source address,
 * and can add lifetime holding or write locking on top. NewEnhancePacketConn probes the connection
 * to choose how it is read; the other two factories enhance first and then wrap, keeping the
 * buffer packet interface when the given connection has it. The raw interface pointers in the
 * wrappers are views of an object that a shared pointer beside them owns, so they are valid only
 * while that pointer is held. Calls that suspend copy the shared pointers they need into their own
 * coroutine frame.
 */
#include "kernel/common/net/packet/packet.h"

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/netio/socket_conn.h"

namespace zelk::packet {
namespace {

using netio::Addr;
using netio::PacketConn;
using netio::PacketConnPtr;

// Passes the operations that start no I/O to the wrapped connection, of type `Ptr`.
template <class Ptr>
class PassThrough : public EnhancePacketConn {
 public:
  explicit PassThrough(Ptr pc) : pc_(std::move(pc)) {}

  Result<void> Close() override { return pc_->Close(); }
  Addr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetDeadline(TimePoint t) override { return pc_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }
  PacketConnPtr Upstream() const override { return pc_; }
  // Together with Upstream, true lets a copy loop go past this wrapper to pc_. A subclass whose
  // calls must not be bypassed has to override it.
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 protected:
  // The holding and locking wrappers use the enhanced pointer type here because they call
  // WaitReadFrom on it; the enhancing ones hold a plain connection and supply that call
  // themselves.
  Ptr pc_;
};

// Passes every operation but WaitReadFrom to the wrapped connection.
class Forwarding : public PassThrough<PacketConnPtr> {
 public:
  using PassThrough::PassThrough;

  Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override { return pc_->ReadFrom(p); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const Addr& to) override { return pc_->WriteTo(p, to); }
  Task<Result<size_t>> WriteBatchTo(std::span<const std::span<const std::byte>> datagrams, const Addr& to) override {
    return pc_->WriteBatchTo(datagrams, to);
  }
};

// Hands out a filled buffer, or none for an empty datagram (its storage goes back now).
EnhancePacketConn::Datagram MakeDatagram(buf::Buffer b, Addr from) {
  // An empty datagram is still a success and keeps its sender. The release has to come before b is
  // moved into the result.
  if (b.IsEmpty()) b.Release();
  return {std::move(b), std::move(from)};
}

// Kernel UDP sockets: recvmsg straight into a pooled buffer.
class EnhanceUDPConn final : public Forwarding {
 public:
  EnhanceUDPConn(PacketConnPtr pc, netio::UdpConn* udp) : Forwarding(std::move(pc)), udp_(udp) {}

  Task<Result<Datagram>> WaitReadFrom() override {
    // Keeps the socket alive in the coroutine frame while the receive is suspended, even if this
    // wrapper goes away; udp_ points into the same object.
    auto keep = pc_;
    auto b = buf::NewPacket();
    auto from = co_await netio::ReceiveInto(*udp_, b);
    if (!from) co_return Fail(std::move(from.error()));
    co_return MakeDatagram(std::move(b), std::move(*from));
  }

 private:
  netio::UdpConn* udp_;  // the object pc_ owns
};

// Any datagram connection: ReadFrom into a pooled buffer.
class GenericEnhanceConn final : public Forwarding {
 public:
  using Forwarding::Forwarding;

  Task<Result<Datagram>> WaitReadFrom() override {
    auto keep = pc_;
    auto b = buf::NewPacket();
    // The read writes straight into b's storage, so b must stay in this frame across the await.
    // The reported length is then capped to the free room: with 100 bytes free, a count of 120
    // would extend b by 100.
    auto r = co_await pc_->ReadFrom(b.FreeBytes());
    if (!r) co_return Fail(std::move(r.error()));
    (void)b.Extend(std::min(r->n, b.FreeLen()));  // within the room: cannot fail
    co_return MakeDatagram(std::move(b), std::move(r->from));
  }
};

// A source as a socket address: a name-carrying destination stays as it is.
Addr SourceOf(const Addr& dest) {
  if (dest.IsFqdn()) return dest;
  // Neither a name nor an IP gives an empty address; this test also guards the dereference below.
  if (!dest.ip) return {};
  return Addr::FromIP("udp", *dest.ip, dest.port, dest.zone);
}

// Buffer packet connections: their own read waiter when they have one, else ReadPacket.
class BufferEnhanceConn final : public Forwarding, public netio::BufferPacketConn {
 public:
  BufferEnhanceConn(PacketConnPtr pc, netio::BufferPacketConn* bpc) : Forwarding(std::move(pc)), bpc_(bpc) {
    // The parameter pc was moved into the base, so the probe has to go through pc_. A creator may
    // return no waiter, and reads then fall back to ReadPacket.
    if (auto* creator = dynamic_cast<netio::PacketReadWaitCreator*>(pc_.get())) {
      waiter_ = creator->CreateReadWaiter();
      if (waiter_) waiter_->InitializeReadWaiter(netio::ReadWaitOptions{});
    }
  }

  Task<Result<Datagram>> WaitReadFrom() override {
    auto keep = pc_;
    if (waiter_) {
      // The frame's own reference keeps the waiter alive until its read completes.
      auto w = waiter_;
      auto p = co_await w->WaitReadPacket();
      if (!p) co_return Fail(std::move(p.error()));
      // The waiter brings its own buffer, which is why the pooled one is made only after this
      // branch.
      co_return MakeDatagram(std::move(p->buffer), SourceOf(p->destination));
    }
    auto b = buf::NewPacket();
    auto dest = co_await bpc_->ReadPacket(b);
    if (!dest) co_return Fail(std::move(dest.error()));
    co_return MakeDatagram(std::move(b), SourceOf(*dest));
  }

  // Offering the buffer calls here as well lets a caller that probes this wrapper for
  // BufferPacketConn still find them.
  Task<Result<Addr>> ReadPacket(buf::Buffer& b) override { return bpc_->ReadPacket(b); }
  Task<Result<void>> WritePacket(buf::Buffer b, const Addr& to) override { return bpc_->WritePacket(std::move(b), to); }

 private:
  netio::BufferPacketConn* bpc_;  // pc_ itself, seen as a buffer packet connection
  std::shared_ptr<netio::PacketReadWaiter> waiter_;
};

// Holds the owner for the wrapper's lifetime and for every call's duration.
class RefPacketConn : public PassThrough<EnhancePacketConnPtr> {
 public:
  RefPacketConn(EnhancePacketConnPtr pc, std::shared_ptr<const void> ref)
      : PassThrough(std::move(pc)), ref_(std::move(ref)) {}

  Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override {
    // Locals are destroyed in reverse order, so the owner in keep is released after pc. The other
    // calls follow the same order.
    auto keep = ref_;
    auto pc = pc_;
    co_return co_await pc->ReadFrom(p);
  }
  Task<Result<Datagram>> WaitReadFrom() override {
    auto keep = ref_;
    auto pc = pc_;
    co_return co_await pc->WaitReadFrom();
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const Addr& to) override {
    auto keep = ref_;
    auto pc = pc_;
    co_return co_await pc->WriteTo(p, to);
  }
  Task<Result<size_t>> WriteBatchTo(std::span<const std::span<const std::byte>> datagrams, const Addr& to) override {
    auto keep = ref_;
    auto pc = pc_;
    co_return co_await pc->WriteBatchTo(datagrams, to);
  }

 protected:
  // Untyped because it is never dereferenced: it only extends the life of whatever owns the
  // connection's resources.
  std::shared_ptr<const void> ref_;
};

// Adds the buffer packet calls, which go straight to the original connection and not through the
// enhanced one in pc_.
class RefBufferPacketConn final : public RefPacketConn, public netio::BufferPacketConn {
 public:
  RefBufferPacketConn(EnhancePacketConnPtr pc, std::shared_ptr<const void> ref, PacketConnPtr raw,
                      netio::BufferPacketConn* bpc)
      : RefPacketConn(std::move(pc), std::move(ref)), raw_(std::move(raw)), bpc_(bpc) {}

  Task<Result<Addr>> ReadPacket(buf::Buffer& b) override {
    auto keep = ref_;
    auto raw = raw_;
    co_return co_await bpc_->ReadPacket(b);
  }
  Task<Result<void>> WritePacket(buf::Buffer b, const Addr& to) override {
    auto keep = ref_;
    auto raw = raw_;
    co_return co_await bpc_->WritePacket(std::move(b), to);
  }

 private:
  PacketConnPtr raw_;
  netio::BufferPacketConn* bpc_;  // raw_ itself
};

// Writes under one async lock: the write path of some transports takes no concurrent writers.
class ThreadSafePacketConn : public PassThrough<EnhancePacketConnPtr> {
 public:
  using PassThrough::PassThrough;

  // Reads stay outside the lock; a read waiting for a datagram would otherwise hold up every
  // writer.
  Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override { return pc_->ReadFrom(p); }
  Task<Result<Datagram>> WaitReadFrom() override { return pc_->WaitReadFrom(); }
  // p and to are only borrowed, and the task may wait for the lock before using them, so the
  // caller must keep both valid until it completes.
  Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const Addr& to) override {
    auto pc = pc_;
    // False means cancelled and not locked, so this must return before the Guard exists; a Guard
    // made here would release a lock that another writer holds.
    if (!co_await access_.Lock()) co_return Fail(Error("operation canceled", ErrorKind::kCanceled));
    // Lives in the frame until the awaited write has finished, so the next writer starts only
    // after that.
    notify::AsyncMutex::Guard unlock(&access_);
    co_return co_await pc->WriteTo(p, to);
  }
  // Not writer-replaceable: a copy loop must not write around the lock.
  bool WriterReplaceable() const override { return false; }

 protected:
  // Shared with the buffer subclass, so WriteTo and WritePacket exclude each other too. It belongs
  // to this wrapper: two wrappers around one connection do not exclude each other.
  notify::AsyncMutex access_;
};

class ThreadSafeBufferPacketConn final : public ThreadSafePacketConn, public netio::BufferPacketConn {
 public:
  ThreadSafeBufferPacketConn(EnhancePacketConnPtr pc, PacketConnPtr raw, netio::BufferPacketConn* bpc)
      : ThreadSafePacketConn(std::move(pc)), raw_(std::move(raw)), bpc_(bpc) {}

  Task<Result<Addr>> ReadPacket(buf::Buffer& b) override { return bpc_->ReadPacket(b); }
  // The buffer is taken by value and so stays owned by this task while it waits for the lock.
  Task<Result<void>> WritePacket(buf::Buffer b, const Addr& to) override {
    auto raw = raw_;
    if (!co_await access_.Lock()) co_return Fail(Error("operation canceled", ErrorKind::kCanceled));
    notify::AsyncMutex::Guard unlock(&access_);
    co_return co_await bpc_->WritePacket(std::move(b), to);
  }

 private:
  PacketConnPtr raw_;
  netio::BufferPacketConn* bpc_;  // raw_ itself
};

}  // namespace

EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr pc) {
  if (!pc) return nullptr;
  if (auto* udp = netio::AsUdpConn(pc.get())) return std::make_shared<EnhanceUDPConn>(pc, udp);
  // This has to come before the buffer test: BufferEnhanceConn is both kinds at once and would
  // otherwise be wrapped a second time.
  if (auto e = std::dynamic_pointer_cast<EnhancePacketConn>(pc)) return e;
  if (auto* bpc = dynamic_cast<netio::BufferPacketConn*>(pc.get())) {
    return std::make_shared<BufferEnhanceConn>(pc, bpc);
  }
  return std::make_shared<GenericEnhanceConn>(std::move(pc));
}

// pc is passed on as a copy because it is still needed for the probe and as the owner behind bpc.
// A null pc comes back as null before the probe.
EnhancePacketConnPtr NewRefPacketConn(PacketConnPtr pc, std::shared_ptr<const void> ref) {
  auto enhanced = NewEnhancePacketConn(pc);
  if (!enhanced) return nullptr;
  if (auto* bpc = dynamic_cast<netio::BufferPacketConn*>(pc.get())) {
    return std::make_shared<RefBufferPacketConn>(std::move(enhanced), std::move(ref), pc, bpc);
  }
  return std::make_shared<RefPacketConn>(std::move(enhanced), std::move(ref));
}

EnhancePacketConnPtr NewThreadSafePacketConn(PacketConnPtr pc) {
  auto enhanced = NewEnhancePacketConn(pc);
  if (!enhanced) return nullptr;
  // Probes the connection as given, since the enhanced wrapper made for it, such as the one for
  // UDP sockets, need not offer the buffer calls.
  if (auto* bpc = dynamic_cast<netio::BufferPacketConn*>(pc.get())) {
    return std::make_shared<ThreadSafeBufferPacketConn>(std::move(enhanced), pc, bpc);
  }
  return std::make_shared<ThreadSafePacketConn>(std::move(enhanced));
}

}  // namespace zelk::packet
