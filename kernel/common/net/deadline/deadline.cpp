/*
 * Adds read deadlines to stream and packet connections whose own reads need not stop at one.
 * PipeDeadline turns a point in time into a signal that closes when it passes. Before each read
 * the wrappers ask a shared emulation state whether to deliver a stored outcome, start a read in a
 * task of its own, or read directly. An outcome travels as a token: the background task puts it, a
 * reader takes it and puts back what is left or an empty one. Writes and closing go straight to
 * the wrapped connection.
 */
#include "kernel/common/net/deadline/deadline.h"

#include <cstring>
#include <exception>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/deadline/emulation.h"

namespace zelk::deadline {
namespace asio = boost::asio;
using detail::Next;
using netio::Addr;
using netio::Task;

// ---------------------------------------------------------------------------------------
// PipeDeadline

struct PipeDeadline::State {
  // Guards the fields below. The timer's callback does not take it, since it touches only the
  // signal it captured.
  std::mutex mu;
  TimerHandle timer;
  // Set when a timer is started and cleared only by the next Set. It stays true after the timer
  // has fired, and Stop() then tells the difference.
  bool armed = false;
  // Open while the deadline is unset or ahead, closed once it has passed.
  std::shared_ptr<notify::Signal> cancel = notify::Signal::Make();
};

PipeDeadline::PipeDeadline() : s_(std::make_unique<State>()) {}
PipeDeadline::PipeDeadline(PipeDeadline&&) noexcept = default;
PipeDeadline& PipeDeadline::operator=(PipeDeadline&&) noexcept = default;
PipeDeadline::~PipeDeadline() {
  // A moved-from object has no state left, hence the first test.
  if (s_ && s_->armed) s_->timer.Stop();
}

// Replaces the deadline. The zero time point clears it, a later time arms a timer, and a time
// already reached closes the signal at once. An open signal is kept across calls so that tasks
// already waiting on it follow the new deadline; a closed one is exchanged, or new waits would end
// immediately.
void PipeDeadline::Set(TimePoint t) {
  std::lock_guard lock(s_->mu);
  // A timer that fired already is closing (or has closed) the current signal: treat that
  // signal as closed, so it is replaced below rather than reused by the new deadline.
  bool fired = false;
  if (s_->armed) {
    fired = !s_->timer.Stop();
    s_->armed = false;
    s_->timer = TimerHandle();
  }
  bool closed = fired || s_->cancel->Closed();
  if (t == TimePoint{}) {
    if (closed) s_->cancel = notify::Signal::Make();
    return;
  }
  auto left = t - Clock::now();
  if (left > Duration::zero()) {
    if (closed) s_->cancel = notify::Signal::Make();
    // The callback holds the signal and not the state. If it runs late, after Set has installed a
    // new signal, it closes only the old one, and it does not depend on this object still
    // existing.
    s_->timer = AfterFunc(left, [sig = s_->cancel] { sig->Close(); });
    s_->armed = true;
    return;
  }
  // A time left of exactly zero also ends up here and counts as expired.
  s_->cancel->Close();
}

// Gives the signal that is current now. After an expired deadline has been replaced, a signal
// fetched earlier stays closed, so fetch it anew for each wait.
std::shared_ptr<notify::Signal> PipeDeadline::Wait() const {
  std::lock_guard lock(s_->mu);
  return s_->cancel;
}

// ---------------------------------------------------------------------------------------
// Stream wrapper

namespace {

// The read deadline setter of a wrapped connection, for a direct read that holds it.
template <class C>
auto InnerReadDeadline(C* conn) {
  // The pointer is not owning: whoever uses the setter must keep the connection alive meanwhile.
  // The read loops below do so with a shared pointer in their own frame.
  return [conn](TimePoint t) { return conn->SetReadDeadline(t); };
}

// A background read's outcome: bytes or an error (a read yields one or the other).
struct StreamResult {
  buf::Buffer data;
  std::optional<Error> err;
};
using StreamToken = std::shared_ptr<StreamResult>;  // null: the empty token
struct StreamStyle {
  // Number 1 is the one style a stream has, the same that ReadInto passes to Acquire; 0 marks the
  // empty token.
  int operator()(const StreamToken& t) const { return t ? 1 : 0; }
};
using StreamEmulation = detail::Emulation<StreamToken, StreamStyle>;

// A stream whose reads pass through the emulation state, while the rest is forwarded. The state is
// shared with the background reads, so a read that outlasts this object still has a place for its
// outcome.
class DeadlineConn final : public netio::Conn {
 public:
  explicit DeadlineConn(netio::ConnPtr conn)
      : conn_(std::move(conn)), st_(std::make_shared<StreamEmulation>(StreamStyle{})) {}

  Task<Result<size_t>> Read(std::span<std::byte> p) override { return ReadInto(p, nullptr); }

  Task<Result<void>> ReadBuffer(buf::Buffer& b) override {
    // Without this check a full buffer would give ReadInto an empty room, and its 0 would pass for
    // a successful read.
    if (b.FreeLen() == 0) co_return Fail(ErrShortBuffer());
    auto n = co_await ReadInto(b.FreeBytes(), &b);
    if (!n) co_return Fail(std::move(n.error()));
    co_return Result<void>{};
  }

  Task<Result<size_t>> Write(std::span<const std::byte> p) override { return conn_->Write(p); }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return conn_->WriteBuffer(std::move(b)); }
  Result<void> Close() override { return conn_->Close(); }
  // The relay's half-close must reach the stream (a pooled Snell connection ends its request
  // with it).
  Result<void> CloseWrite() override { return conn_->CloseWrite(); }
  bool SupportsCloseWrite() const override { return conn_->SupportsCloseWrite(); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return st_->SetReadDeadline(t, InnerReadDeadline(conn_.get())); }
  Result<void> SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  netio::ConnPtr Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return st_->ReaderReplaceable(); }
  bool WriterReplaceable() const override { return true; }

 private:
  // Reads into `room`; with `b` set, direct reads use the wrapped ReadBuffer and the count
  // is also added to b.
  Task<Result<size_t>> ReadInto(std::span<std::byte> room, buf::Buffer* b) {
    // Answered before Acquire, so that no stored outcome is taken for a read that could not carry
    // any of it.
    if (room.empty()) co_return size_t{0};
    // Both copies live in this coroutine's frame and keep the state and the connection alive while
    // it is suspended.
    auto st = st_;
    auto conn = conn_;
    // A background read takes two passes or more: one starts it, and a later one collects its
    // token.
    for (;;) {
      StreamToken res;
      auto next = co_await st->Acquire(1, res);
      if (!next) co_return Fail(std::move(next.error()));
      switch (*next) {
        case Next::kDeliver: {
          if (!res->data.IsEmpty()) {
            // The stored bytes may exceed the room, because a later and smaller read can collect
            // them. With 10 bytes stored and room for 4, this read returns 4 and the other 6 go
            // back as the token for the next read.
            size_t n = res->data.Read(room);
            if (b) (void)b->Extend(n);  // n fits the room it was read into
            // Bytes first; an error stored with them is delivered by the following read.
            st->Put(res->data.IsEmpty() && !res->err ? nullptr : std::move(res));
            co_return n;
          }
          // The token goes back empty before the error is returned, so the error is reported once
          // and the next read can start afresh.
          st->Put(nullptr);
          if (res->err) co_return Fail(std::move(*res->err));
          // The stored read ended without bytes and without an error; its count of 0 is passed on
          // as it is.
          co_return size_t{0};
        }
        case Next::kBackground: {
          auto ex = co_await asio::this_coro::executor;
          Spawn(ex, st, conn, room.size());
          continue;
        }
        case Next::kDirect: {
          // Lasts until the direct read has finished. It is declared after conn and so is
          // destroyed first, while the pointer in its setter is still valid.
          auto guard = st->DirectReadScope(InnerReadDeadline(conn.get()));
          co_return co_await Direct(*conn, room, b);
        }
      }
    }
  }

  // ReadBuffer reports success but no count, so the count comes from the growth of b: a length of
  // 10 before and 14 after gives 4.
  static Task<Result<size_t>> Direct(netio::Conn& conn, std::span<std::byte> room, buf::Buffer* b) {
    if (!b) co_return co_await conn.Read(room);
    size_t before = b->Len();
    auto r = co_await conn.ReadBuffer(*b);
    if (!r) co_return Fail(std::move(r.error()));
    co_return b->Len() - before;
  }

  // One read of the wrapped connection in a task of its own; its outcome becomes the token.
  static void Spawn(const asio::any_io_executor& ex, std::shared_ptr<StreamEmulation> st, netio::ConnPtr conn,
                    size_t size) {
    // State, connection and size are passed as parameters so that they live in the task's own
    // frame. Captures would vanish with the temporary lambda.
    asio::co_spawn(
        ex,
        [](std::shared_ptr<StreamEmulation> st, netio::ConnPtr conn, size_t size) -> Task<void> {
          auto res = std::make_shared<StreamResult>();
          try {
            // The task reads into a buffer of its own, not into the caller's room. The caller may
            // have returned at its deadline long before this read ends, and its memory may be
            // gone.
            auto b = buf::Buffer::New(size);
            auto n = co_await conn->Read(b.FreeBytes());
            if (!n) {
              res->err = std::move(n.error());
            } else if (auto kept = b.Extend(*n); !kept) {
              res->err = std::move(kept.error());
            } else {
              res->data = std::move(b);
            }
          } catch (...) {
            // Leaves only the error in the result, keeping the rule that an outcome is bytes or an
            // error.
            res->data.Release();
            res->err = ErrorFromException(std::current_exception());
          }
          // Reached after success, error and exception alike. A reader waiting in Acquire depends
          // on this token to go on.
          st->Put(std::move(res));
        }(std::move(st), std::move(conn), size),
        asio::detached);
  }

  netio::ConnPtr conn_;
  std::shared_ptr<StreamEmulation> st_;
};

// ---------------------------------------------------------------------------------------
// Packet wrappers

using Datagram = packet::EnhancePacketConn::Datagram;

// Each read method has a result type of its own, so that an outcome fetched in the background
// keeps the shape its method returns.
struct ReadFromResult {
  Result<std::pair<buf::Buffer, Addr>> r;
};
struct WaitReadFromResult {
  Result<Datagram> r;
};
// ReadPacket fills a buffer and returns only the address, so the two are stored side by side.
struct ReadPacketResult {
  buf::Buffer buffer;
  Result<Addr> dest;
};
struct WaitReadPacketResult {
  Result<netio::PacketReadWaiter::Packet> r;
};
using PacketToken =
    std::variant<std::monostate, ReadFromResult, WaitReadFromResult, ReadPacketResult, WaitReadPacketResult>;
struct PacketStyle {
  // The position in the variant serves as the style number: std::monostate at 0 is the empty
  // token.
  int operator()(const PacketToken& t) const { return static_cast<int>(t.index()); }
};
using PacketEmulation = detail::Emulation<PacketToken, PacketStyle>;
using PacketStatePtr = std::shared_ptr<PacketEmulation>;

// These numbers must match the order of the alternatives in PacketToken. WaitReadFromResult, for
// example, stands at index 2, which is kWaitReadFrom. Reordering one without the other would make
// std::get throw in the readers.
enum Style { kReadFrom = 1, kWaitReadFrom = 2, kReadPacket = 3, kWaitReadPacket = 4 };

// The error result of a read style.
PacketToken ErrorToken(int style, Error e) {
  // The alternative must fit the style, since the reader that asked for this style opens the token
  // with the matching std::get.
  switch (style) {
    case kReadFrom:
      return ReadFromResult{Fail(std::move(e))};
    case kWaitReadFrom:
      return WaitReadFromResult{Fail(std::move(e))};
    case kReadPacket:
      return ReadPacketResult{buf::Buffer(), Fail(std::move(e))};
    default:
      return WaitReadPacketResult{Fail(std::move(e))};
  }
}

// Runs `body` (one read of the given style) in a task of its own; its outcome becomes the
// token. A fault in the wrapped read reaches the reader as an error of the same style.
Task<void> RunPacketRead(PacketStatePtr st, int style, Task<PacketToken> body) {
  PacketToken token;
  try {
    // The read starts only here, inside the spawned task, because a coroutine of this kind does
    // not run until it is awaited. That puts its exceptions within reach of this try block.
    token = co_await std::move(body);
  } catch (...) {
    token = ErrorToken(style, ErrorFromException(std::current_exception()));
  }
  // Both paths end here, so a reader waiting for the token gets one even when the read threw.
  st->Put(std::move(token));
}

void SpawnPacketRead(const asio::any_io_executor& ex, PacketStatePtr st, int style, Task<PacketToken> body) {
  asio::co_spawn(ex, RunPacketRead(std::move(st), style, std::move(body)), asio::detached);
}

// Like the stream's background read, this uses a buffer of its own, because the caller's memory
// may be gone when the datagram arrives.
Task<PacketToken> ReadFromOnce(netio::PacketConnPtr pc, size_t size) {
  auto b = buf::Buffer::New(size);
  auto r = co_await pc->ReadFrom(b.FreeBytes());
  if (!r) co_return ReadFromResult{Fail(std::move(r.error()))};
  (void)b.Extend(std::min(r->n, b.FreeLen()));  // within the room: cannot fail
  co_return ReadFromResult{std::pair{std::move(b), std::move(r->from)}};
}

Task<PacketToken> WaitReadFromOnce(packet::EnhancePacketConnPtr pc) {
  auto r = co_await pc->WaitReadFrom();
  co_return WaitReadFromResult{std::move(r)};
}

// `owner` keeps `bpc` (a view of it) alive.
Task<PacketToken> ReadPacketOnce(netio::PacketConnPtr owner, netio::BufferPacketConn* bpc, size_t size) {
  auto keep = std::move(owner);
  // The empty address only fills the field until the read's result replaces it on the next line.
  ReadPacketResult res{buf::Buffer::New(size), Addr{}};
  res.dest = co_await bpc->ReadPacket(res.buffer);
  co_return std::move(res);
}

Task<PacketToken> WaitReadPacketOnce(std::shared_ptr<netio::PacketReadWaiter> waiter) {
  auto r = co_await waiter->WaitReadPacket();
  co_return WaitReadPacketResult{std::move(r)};
}

// The pattern of the four packet loops: ask Acquire for this style, then deliver the stored
// outcome, start a read and ask again, or read directly. A datagram goes to one reader whole, so
// unlike the stream loop this one puts no remainder back.
Task<Result<netio::PacketConn::ReadResult>> EmulatedReadFrom(PacketStatePtr st, netio::PacketConnPtr pc,
                                                             std::span<std::byte> p) {
  for (;;) {
    PacketToken token;
    auto next = co_await st->Acquire(kReadFrom, token);
    if (!next) co_return Fail(std::move(next.error()));
    switch (*next) {
      case Next::kDeliver: {
        // Frees the shared state for the next read first. The outcome itself is already in the
        // local token and is unaffected.
        st->Put(std::monostate{});
        auto& r = std::get<ReadFromResult>(token).r;
        if (!r) co_return Fail(std::move(r.error()));
        // A datagram longer than p is truncated, as a socket would.
        size_t n = std::min(p.size(), r->first.Len());
        // For a length of 0 either pointer may be null, which memcpy does not allow.
        if (n) std::memcpy(p.data(), r->first.Bytes().data(), n);
        co_return netio::PacketConn::ReadResult{n, std::move(r->second)};
      }
      case Next::kBackground: {
        auto ex = co_await asio::this_coro::executor;
        SpawnPacketRead(ex, st, kReadFrom, ReadFromOnce(pc, p.size()));
        continue;
      }
      case Next::kDirect: {
        auto guard = st->DirectReadScope(InnerReadDeadline(pc.get()));
        co_return co_await pc->ReadFrom(p);
      }
    }
  }
}

Task<Result<Datagram>> EmulatedWaitReadFrom(PacketStatePtr st, packet::EnhancePacketConnPtr pc) {
  for (;;) {
    PacketToken token;
    auto next = co_await st->Acquire(kWaitReadFrom, token);
    if (!next) co_return Fail(std::move(next.error()));
    switch (*next) {
      case Next::kDeliver:
        st->Put(std::monostate{});
        // Relies on Acquire delivering only tokens of the style it was asked for; std::get would
        // throw on another alternative.
        co_return std::move(std::get<WaitReadFromResult>(token).r);
      case Next::kBackground: {
        auto ex = co_await asio::this_coro::executor;
        // No size is passed along, since this kind of read brings its own memory with the
        // datagram.
        SpawnPacketRead(ex, st, kWaitReadFrom, WaitReadFromOnce(pc));
        continue;
      }
      case Next::kDirect: {
        auto guard = st->DirectReadScope(InnerReadDeadline(pc.get()));
        co_return co_await pc->WaitReadFrom();
      }
    }
  }
}

// `owner` keeps `bpc` (a view of it) alive.
Task<Result<Addr>> EmulatedReadPacket(PacketStatePtr st, netio::PacketConnPtr owner, netio::BufferPacketConn* bpc,
                                      buf::Buffer& b) {
  // Checked before Acquire, so that a call without room does not use up a stored packet.
  if (b.FreeLen() == 0) co_return Fail(ErrShortBuffer());
  for (;;) {
    PacketToken token;
    auto next = co_await st->Acquire(kReadPacket, token);
    if (!next) co_return Fail(std::move(next.error()));
    switch (*next) {
      case Next::kDeliver: {
        st->Put(std::monostate{});
        auto& res = std::get<ReadPacketResult>(token);
        if (!res.dest) co_return Fail(std::move(res.dest.error()));
        b.Write(res.buffer.Bytes());  // what does not fit is dropped
        co_return std::move(*res.dest);
      }
      case Next::kBackground: {
        auto ex = co_await asio::this_coro::executor;
        // Only the size of the free room goes to the task, not b itself: b is a reference that
        // need not outlive this call.
        SpawnPacketRead(ex, st, kReadPacket, ReadPacketOnce(owner, bpc, b.FreeLen()));
        continue;
      }
      case Next::kDirect: {
        // The deadline is set through owner, the same connection that bpc views, and so it reaches
        // the read on the next line.
        auto guard = st->DirectReadScope(InnerReadDeadline(owner.get()));
        co_return co_await bpc->ReadPacket(b);
      }
    }
  }
}

// `owner` is the packet connection whose read waiter `waiter` is.
Task<Result<netio::PacketReadWaiter::Packet>> EmulatedWaitReadPacket(PacketStatePtr st, netio::PacketConnPtr owner,
                                                                     std::shared_ptr<netio::PacketReadWaiter> waiter) {
  for (;;) {
    PacketToken token;
    auto next = co_await st->Acquire(kWaitReadPacket, token);
    if (!next) co_return Fail(std::move(next.error()));
    switch (*next) {
      case Next::kDeliver:
        st->Put(std::monostate{});
        co_return std::move(std::get<WaitReadPacketResult>(token).r);
      case Next::kBackground: {
        auto ex = co_await asio::this_coro::executor;
        // The task shares ownership of the waiter, so its wait can go on after this call has
        // returned.
        SpawnPacketRead(ex, st, kWaitReadPacket, WaitReadPacketOnce(waiter));
        continue;
      }
      case Next::kDirect: {
        auto guard = st->DirectReadScope(InnerReadDeadline(owner.get()));
        co_return co_await waiter->WaitReadPacket();
      }
    }
  }
}

// The read waiter of a buffer-packet wrapper: emulated over the wrapped connection's own.
class EmulatedReadWaiter final : public netio::PacketReadWaiter {
 public:
  EmulatedReadWaiter(PacketStatePtr st, netio::PacketConnPtr pc, std::shared_ptr<netio::PacketReadWaiter> inner)
      : st_(std::move(st)), pc_(std::move(pc)), inner_(std::move(inner)) {}
  bool InitializeReadWaiter(const netio::ReadWaitOptions& options) override {
    // The wrapped waiter does the reading in both the direct and the background case, so the
    // options belong to it, and its answer is passed on.
    return inner_->InitializeReadWaiter(options);
  }
  // Works on the same state as the wrapper that created it, so a read deadline set on the wrapper
  // applies to this wait too.
  Task<Result<Packet>> WaitReadPacket() override { return EmulatedWaitReadPacket(st_, pc_, inner_); }
  std::shared_ptr<netio::PacketReadWaiter> Upstream() const { return inner_; }

 private:
  PacketStatePtr st_;
  netio::PacketConnPtr pc_;  // the connection whose read deadline wakes a direct wait
  std::shared_ptr<netio::PacketReadWaiter> inner_;
};

// Holds what the packet wrappers have in common. Base is the interface shown to the outside, so
// that a cast on the wrapper finds the abilities of the wrapped connection. Derived classes run
// their additional reads over the same st_, which puts all read styles under one deadline.
template <class Base>
class NetPacketConnBase : public Base, public ReadDeadlineHint {
 public:
  explicit NetPacketConnBase(netio::PacketConnPtr pc)
      : pc_(std::move(pc)), st_(std::make_shared<PacketEmulation>(PacketStyle{})) {}

  Task<Result<netio::PacketConn::ReadResult>> ReadFrom(std::span<std::byte> p) override {
    return EmulatedReadFrom(st_, pc_, p);
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const Addr& to) override { return pc_->WriteTo(p, to); }
  Result<void> Close() override { return pc_->Close(); }
  Addr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return st_->SetReadDeadline(t, InnerReadDeadline(pc_.get())); }
  Result<void> SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }
  netio::PacketConnPtr Upstream() const override { return pc_; }
  bool ReaderReplaceable() const override { return st_->ReaderReplaceable(); }
  bool WriterReplaceable() const override { return true; }
  // Reads through this wrapper already observe the deadline, so no further layer is needed for it.
  bool NeedAdditionalReadDeadline() const override { return false; }

 protected:
  netio::PacketConnPtr pc_;
  PacketStatePtr st_;
};

class NetPacketConn final : public NetPacketConnBase<netio::PacketConn> {
 public:
  using NetPacketConnBase::NetPacketConnBase;
};

class EnhanceNetPacketConn final : public NetPacketConnBase<packet::EnhancePacketConn> {
 public:
  // The base is initialised first and takes a copy of pc; only then is pc moved into epc_. Both
  // point to the same connection, and epc_ saves a cast for each read.
  EnhanceNetPacketConn(packet::EnhancePacketConnPtr pc) : NetPacketConnBase(pc), epc_(std::move(pc)) {}
  Task<Result<Datagram>> WaitReadFrom() override { return EmulatedWaitReadFrom(st_, epc_); }

 private:
  packet::EnhancePacketConnPtr epc_;
};

// ReadPacket, WritePacket and CreateReadWaiter for wrapped buffer packet connections.
template <class Base>
class BufferNetPacketConnBase : public NetPacketConnBase<Base>,
                                public netio::BufferPacketConn,
                                public netio::PacketReadWaitCreator {
 public:
  // bpc must point into the object that pc owns, since only pc keeps it alive.
  BufferNetPacketConnBase(netio::PacketConnPtr pc, netio::BufferPacketConn* bpc)
      : NetPacketConnBase<Base>(std::move(pc)), bpc_(bpc) {}

  Task<Result<Addr>> ReadPacket(buf::Buffer& b) override { return EmulatedReadPacket(this->st_, this->pc_, bpc_, b); }
  Task<Result<void>> WritePacket(buf::Buffer b, const Addr& to) override { return bpc_->WritePacket(std::move(b), to); }
  std::shared_ptr<netio::PacketReadWaiter> CreateReadWaiter() override {
    // Whether the wrapped connection can create read waiters is known only at run time. If it
    // cannot, or declines to, the caller gets null.
    auto* creator = dynamic_cast<netio::PacketReadWaitCreator*>(this->pc_.get());
    if (!creator) return nullptr;
    auto inner = creator->CreateReadWaiter();
    if (!inner) return nullptr;
    return std::make_shared<EmulatedReadWaiter>(this->st_, this->pc_, std::move(inner));
  }

 private:
  netio::BufferPacketConn* bpc_;  // pc_ itself
};

class BufferNetPacketConn final : public BufferNetPacketConnBase<netio::PacketConn> {
 public:
  using BufferNetPacketConnBase::BufferNetPacketConnBase;
};

class EnhanceBufferNetPacketConn final : public BufferNetPacketConnBase<packet::EnhancePacketConn> {
 public:
  // As in EnhanceNetPacketConn, the base copies pc before the member takes it over.
  EnhanceBufferNetPacketConn(packet::EnhancePacketConnPtr pc, netio::BufferPacketConn* bpc)
      : BufferNetPacketConnBase(pc, bpc), epc_(std::move(pc)) {}
  Task<Result<Datagram>> WaitReadFrom() override { return EmulatedWaitReadFrom(st_, epc_); }

 private:
  packet::EnhancePacketConnPtr epc_;
};

}  // namespace

netio::ConnPtr NewConn(netio::ConnPtr conn) {
  if (!conn) return nullptr;
  return std::make_shared<DeadlineConn>(std::move(conn));
}

// Looks at the outermost layer only and answers false for null. To search below other wrappers,
// callers follow Upstream() themselves.
bool IsConn(const netio::ConnPtr& conn) { return dynamic_cast<const DeadlineConn*>(conn.get()) != nullptr; }

// Chooses the wrapper by two abilities of pc, enhanced reads and buffer reads, so that wrapping
// hides neither. The case with both has to come first, or one of the single cases would catch it
// and drop the other ability. The raw bpc stays valid because the wrapper holds pc.
netio::PacketConnPtr NewNetPacketConn(netio::PacketConnPtr pc) {
  if (!pc) return nullptr;
  auto enhanced = std::dynamic_pointer_cast<packet::EnhancePacketConn>(pc);
  auto* bpc = dynamic_cast<netio::BufferPacketConn*>(pc.get());
  if (enhanced && bpc) return std::make_shared<EnhanceBufferNetPacketConn>(enhanced, bpc);
  if (enhanced) return std::make_shared<EnhanceNetPacketConn>(enhanced);
  if (bpc) return std::make_shared<BufferNetPacketConn>(pc, bpc);
  return std::make_shared<NetPacketConn>(std::move(pc));
}

packet::EnhancePacketConnPtr NewEnhancePacketConn(packet::EnhancePacketConnPtr pc) {
  // The static cast holds because a non-null argument always takes one of the two enhanced
  // branches, whose classes derive from EnhancePacketConn. Null stays null.
  return std::static_pointer_cast<packet::EnhancePacketConn>(NewNetPacketConn(std::move(pc)));
}

}  // namespace zelk::deadline
