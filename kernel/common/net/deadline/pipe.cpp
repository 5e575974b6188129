#include <atomic>
#include <cstring>

#include "kernel/common/net/deadline/deadline.h"
#include "kernel/common/net/deadline/emulation.h"
#include "kernel/common/net/deadline/half_close_pipe.h"

namespace zelk::deadline {
namespace {

using netio::Addr;
using netio::Task;

constexpr size_t kPipeBufferSize = 32 * 1024;

Addr PipeAddr() {
  Addr a;
  a.network = "pipe";
  return a;
}

// One direction of the pair: the writer's offer waiting for a reader. A reader copies
// straight from the offered range (the writer is suspended meanwhile) and records how much
// it took.
struct Lane {
  bool offered = false;
  std::span<const std::byte> offer;
  bool taken = false;
  size_t consumed = 0;
  notify::WaitList readers;  // woken when an offer appears
  notify::WaitList writer;   // woken when the offer is taken
  notify::AsyncMutex write_lock;
};

struct Shared {
  std::mutex mu;
  Lane lanes[2];
  // That side's end was closed as a failed stream: its peer reads a reset, not the end.
  std::atomic<bool> reset[2] = {false, false};
};

// The two halves of one end: its reading and its writing side, each closed once.
struct Sides {
  std::shared_ptr<notify::Signal> read = notify::Signal::Make();
  std::shared_ptr<notify::Signal> write = notify::Signal::Make();
};

class PipeEnd final : public netio::Conn, public netio::ReadWaiter {
 public:
  PipeEnd(std::shared_ptr<Shared> s, int side, Sides local, Sides remote, bool halfClose)
      : s_(std::move(s)), side_(side), local_(std::move(local)), remote_(std::move(remote)), half_close_(halfClose) {}

  Task<Result<size_t>> Read(std::span<std::byte> p) override {
    auto r = co_await Receive(p, nullptr);
    co_return r;
  }

  bool InitializeReadWaiter(const netio::ReadWaitOptions& options) override {
    std::lock_guard lock(s_->mu);
    options_ = options;
    return false;
  }

  Task<Result<buf::Buffer>> WaitReadBuffer() override {
    netio::ReadWaitOptions o;
    {
      std::lock_guard lock(s_->mu);
      o = options_;
    }
    size_t size = (o.mtu > 0 ? o.mtu : kPipeBufferSize) + o.front_headroom + o.rear_headroom;
    auto b = buf::Buffer::New(size);
    if (!b.Reserve(o.front_headroom) || b.FreeLen() <= o.rear_headroom) co_return Fail(ErrShortBuffer());
    auto room = b.FreeBytes().first(b.FreeLen() - o.rear_headroom);
    auto n = co_await Receive(room, &b);
    if (!n) co_return Fail(std::move(n.error()));
    co_return std::move(b);
  }

  Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    if (local_.write->Closed() || remote_.read->Closed()) co_return Fail(ErrClosedPipe());
    if (write_deadline_.Wait()->Closed()) co_return Fail(OpError("write", "pipe", "", ErrTimeout()));
    auto s = s_;
    Lane& lane = s->lanes[side_];
    if (!co_await lane.write_lock.Lock()) co_return Fail(detail::CanceledError());
    notify::AsyncMutex::Guard unlock(&lane.write_lock);
    size_t done = 0;
    bool once = true;
    while (once || done < p.size()) {
      once = false;
      auto expired = write_deadline_.Wait();
      auto w = notify::Waker::Make();
      {
        std::lock_guard lock(s->mu);
        lane.offered = true;
        lane.offer = p.subspan(done);
        lane.taken = false;
        lane.writer.Add(w, 0);
        lane.readers.WakeAll();
      }
      local_.write->Subscribe(w, 1);
      remote_.read->Subscribe(w, 2);
      expired->Subscribe(w, 3);
      int index = co_await w->Wait();
      local_.write->Unsubscribe(w.get());
      remote_.read->Unsubscribe(w.get());
      expired->Unsubscribe(w.get());
      bool taken;
      {
        std::lock_guard lock(s->mu);
        lane.writer.Remove(w.get());
        // The offer points into p: it never outlives this call.
        taken = lane.taken;
        if (taken) done += lane.consumed;
        lane.offered = false;
        lane.taken = false;
        lane.offer = {};
      }
      if (taken) continue;
      switch (index) {
        case 1:
        case 2:
          co_return Fail(ErrClosedPipe());
        case 3:
          co_return Fail(OpError("write", "pipe", "", ErrTimeout()));
        default:
          co_return Fail(detail::CanceledError());
      }
    }
    co_return done;
  }

  Result<void> Close() override {
    local_.read->Close();
    local_.write->Close();
    return {};
  }
  // Every write has been taken by the reader when it returned: a reset loses nothing.
  Result<void> CloseWithReset() override {
    s_->reset[side_].store(true, std::memory_order_release);
    return Close();
  }
  // A write-side close: the peer reads the end of the stream after everything written
  // before; the other direction goes on.
  Result<void> CloseWrite() override {
    if (!half_close_) return netio::Conn::CloseWrite();
    local_.write->Close();
    return {};
  }
  bool SupportsCloseWrite() const override { return half_close_; }

  Addr LocalAddr() const override { return PipeAddr(); }
  Addr RemoteAddr() const override { return PipeAddr(); }

  Result<void> SetDeadline(TimePoint t) override {
    if (AnyClosed()) return Fail(ErrClosedPipe());
    read_deadline_.Set(t);
    write_deadline_.Set(t);
    return {};
  }
  Result<void> SetReadDeadline(TimePoint t) override {
    if (AnyClosed()) return Fail(ErrClosedPipe());
    read_deadline_.Set(t);
    return {};
  }
  Result<void> SetWriteDeadline(TimePoint t) override {
    if (AnyClosed()) return Fail(ErrClosedPipe());
    write_deadline_.Set(t);
    return {};
  }

 private:
  // Deadlines stay settable while a direction is open.
  bool AnyClosed() const {
    return (local_.read->Closed() && local_.write->Closed()) || (remote_.read->Closed() && remote_.write->Closed());
  }

  // Takes one offered range from the peer's writer into `room`; with `b` set the count is
  // also added to b.
  Task<Result<size_t>> Receive(std::span<std::byte> room, buf::Buffer* b) {
    auto s = s_;
    Lane& lane = s->lanes[1 - side_];
    for (;;) {
      if (local_.read->Closed()) co_return Fail(ErrClosedPipe());
      if (remote_.write->Closed()) {
        if (s->reset[1 - side_].load(std::memory_order_acquire)) {
          co_return Fail(OpError("read", "pipe", "", Error("connection reset by peer", ErrorKind::kClosed)));
        }
        co_return Fail(ErrEOF());
      }
      auto expired = read_deadline_.Wait();
      if (expired->Closed()) co_return Fail(OpError("read", "pipe", "", ErrTimeout()));
      auto w = notify::Waker::Make();
      {
        std::lock_guard lock(s->mu);
        if (lane.offered && !lane.taken) {
          size_t n = std::min(room.size(), lane.offer.size());
          if (n) std::memcpy(room.data(), lane.offer.data(), n);
          if (b) (void)b->Extend(n);  // n fits the room it was copied into
          lane.taken = true;
          lane.consumed = n;
          lane.writer.WakeAll();
          co_return n;
        }
        lane.readers.Add(w, 0);
      }
      local_.read->Subscribe(w, 1);
      remote_.write->Subscribe(w, 2);
      expired->Subscribe(w, 3);
      int index = co_await w->Wait();
      local_.read->Unsubscribe(w.get());
      remote_.write->Unsubscribe(w.get());
      expired->Unsubscribe(w.get());
      {
        std::lock_guard lock(s->mu);
        lane.readers.Remove(w.get());
      }
      if (index == notify::kCanceled) co_return Fail(detail::CanceledError());
      // Whatever woke us, the checks at the top decide (data, close or deadline).
    }
  }

  std::shared_ptr<Shared> s_;
  int side_;  // writes go to lanes[side_], reads come from lanes[1 - side_]
  Sides local_;
  Sides remote_;
  bool half_close_;
  PipeDeadline read_deadline_;
  PipeDeadline write_deadline_;
  netio::ReadWaitOptions options_;  // guarded by s_->mu
};

}  // namespace

namespace {
std::pair<netio::ConnPtr, netio::ConnPtr> MakePipe(bool halfClose) {
  auto s = std::make_shared<Shared>();
  Sides a, b;
  return {std::make_shared<PipeEnd>(s, 0, a, b, halfClose), std::make_shared<PipeEnd>(s, 1, b, a, halfClose)};
}
}  // namespace

std::pair<netio::ConnPtr, netio::ConnPtr> Pipe() { return MakePipe(false); }
std::pair<netio::ConnPtr, netio::ConnPtr> HalfClosePipe() { return MakePipe(true); }

bool IsPipe(const netio::ConnPtr& conn) { return dynamic_cast<const PipeEnd*>(conn.get()) != nullptr; }

}  // namespace zelk::deadline
