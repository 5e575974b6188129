#include "kernel/common/netio/copy.h"

#include <functional>
#include <utility>
#include <vector>

#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/pool/alloc.h"

namespace zelk::netio {

namespace {

// A read shorter than this leaves the copy loop waiting before its next buffer.
constexpr size_t kShortRead = 4096;
// A read this long tells of a bulk transfer: a whole first buffer, but for the few bytes that a
// protocol's framing leaves of it (two 16,383-byte Shadowsocks chunks fill 32,766 of 32,768).
constexpr size_t kBulkRead = pool::kRelayBufferSize - kShortRead;
// The buffer of a bulk transfer that cannot splice: one read takes all a busy socket holds up
// to this, so the system calls and wake-ups per byte, which dominate such a relay, fall.
constexpr size_t kBulkBufferSize = 256 * 1024;

// The counters of the counting wrappers the loop bypassed; every moved chunk is reported.
struct Counters {
  std::vector<CountFunc> funcs;
  void operator()(int64_t n) const {
    for (const auto& f : funcs) f(n);
  }
};

// The innermost ends the loop works on, with the counters of the counting wrappers bypassed
// on the way and the bytes those wrappers had cached.
struct Ends {
  ConnPtr dst;
  ConnPtr src;
  Counters counters;
  int64_t total = 0;
};

// In a frame of its own, which ends before the loop starts: an idle relay holds only the
// loop's.
Task<Result<Ends>> Unwrap(ConnPtr dst, ConnPtr src) {
  Ends out;
  for (;;) {
    if (auto cached = src->ReadCached(); cached && !cached->IsEmpty()) {
      int64_t n = static_cast<int64_t>(cached->Len());
      out.total += n;
      if (auto w = co_await dst->WriteBuffer(std::move(*cached)); !w) co_return Fail(w.error());
      out.counters(n);
    }
    ConnPtr up;
    if (auto* counting = dynamic_cast<CountingConn*>(src.get())) {
      auto [inner, count] = counting->UnwrapReader();
      up = std::move(inner);
      if (up && count) out.counters.funcs.push_back(std::move(count));
    } else if (src->ReaderReplaceable()) {
      up = src->Upstream();
    }
    if (!up) break;
    src = std::move(up);
  }
  for (;;) {
    ConnPtr up;
    if (auto* counting = dynamic_cast<CountingConn*>(dst.get())) {
      auto [inner, count] = counting->UnwrapWriter();
      up = std::move(inner);
      if (up && count) out.counters.funcs.push_back(std::move(count));
    } else if (dst->WriterReplaceable()) {
      up = dst->Upstream();
    }
    if (!up) break;
    dst = std::move(up);
  }
  out.dst = std::move(dst);
  out.src = std::move(src);
  co_return out;
}

// The splice phase, in a frame of its own for the same reason.
Task<Result<SpliceResult>> SpliceRest(std::shared_ptr<TcpConn> dst, std::shared_ptr<TcpConn> src,
                                      const Counters* counters) {
  co_return co_await SpliceCopy(std::move(dst), std::move(src), [counters](int64_t moved) { (*counters)(moved); });
}

// What MoveOne returns at the end of src.
constexpr int64_t kEnd = -1;
// What it returns when a read tried at once found nothing yet: the buffer went back.
constexpr int64_t kNothingYet = -2;

// One read of src and its write to dst: how many bytes it moved, kEnd or kNothingYet. With
// `at_once` (src's kernel socket) the read is tried at once and never waits. `wait_first` is
// told whether the next round waits before it takes a buffer, `bulk` whether the buffer was
// full. Its frame lives only while bytes are on their way, never while the connection idles.
// Without `region` the bytes go in a pooled buffer that WriteBuffer hands on. With it they go in
// the bulk region, which the loop keeps while reads come long (beyond the pool's classes, a
// region taken per read would be a large malloc and free each time), so they go out by Write; a
// writer given that much writes it out as Write would (it exceeds every protocol's frame).
Task<Result<int64_t>> MoveOne(const Ends* e, buf::Buffer* region, TcpConn* at_once, bool* wait_first, bool* bulk) {
  buf::Buffer pooled;
  if (region) {
    region->Reset();
  } else {
    pooled = buf::Buffer::New(pool::kRelayBufferSize);
  }
  buf::Buffer& b = region ? *region : pooled;
  if (at_once) {
    auto now = ReadAtOnce(*at_once, b.FreeBytes());
    if (!now) co_return kNothingYet;
    if (!*now) {
      if (now->error().Kind() == ErrorKind::kEof) co_return kEnd;
      co_return Fail(now->error());
    }
    if (auto x = b.Extend(**now); !x) co_return Fail(x.error());
  } else if (auto r = co_await e->src->ReadBuffer(b); !r) {
    if (r.error().Kind() == ErrorKind::kEof) co_return kEnd;
    co_return Fail(r.error());
  }
  *wait_first = b.Len() < kShortRead;
  *bulk = b.Len() >= kBulkRead;
  const auto n = static_cast<int64_t>(b.Len());
  if (region) {
    if (auto w = co_await e->dst->Write(b.Bytes()); !w) co_return Fail(w.error());
  } else if (auto w = co_await e->dst->WriteBuffer(std::move(pooled)); !w) {
    co_return Fail(w.error());
  }
  e->counters(n);
  co_return n;
}

}  // namespace

Task<Result<int64_t>> Copy(ConnPtr dst, ConnPtr src, FirstRead first) {
  auto unwrapped = co_await Unwrap(std::move(dst), std::move(src));
  if (!unwrapped) co_return Fail(std::move(unwrapped.error()));
  const Ends& e = *unwrapped;
  int64_t total = e.total;

  // Two sockets start with buffers too: a short exchange (a request and its answer) costs
  // fewer system calls so than through a pipe. A read that fills a whole buffer tells of a
  // bulk transfer, which goes on by splice(2) (by buffers still when no pipe can be had).
  const auto src_tcp = AsTcpConn(e.src);
  bool can_splice = src_tcp && AsTcpConn(e.dst);

  // After a short read the sender has likely paused: the loop waits for the next bytes before
  // it takes a buffer, so an idle connection holds none. After a long one more bytes are
  // likely there already and the read goes first.
  bool wait_first = true;
  // The first bytes said to be there already are read at once; if they are not, the buffer
  // goes back and the loop waits as for any other.
  TcpConn* at_once = first == FirstRead::kAtOnce ? src_tcp.get() : nullptr;
  if (at_once) wait_first = false;
  // A source that holds nothing yet is waited for without a peek; later waits peek, which
  // finds at once what came with the bytes before (most often their end).
  TcpConn* untried = first == FirstRead::kNotYet ? src_tcp.get() : nullptr;
  // A relay that cannot splice (a protocol's connection on one side) moves a bulk transfer
  // through one large region, taken at the first long read and read into again while reads
  // keep coming long; a shorter one gives it back and goes back to the small buffers, so a
  // relay that slows or idles holds none.
  buf::Buffer bulk_region;
  for (;;) {
    if (wait_first) {
      TcpConn* fresh = std::exchange(untried, nullptr);
      if (auto w = fresh ? co_await WaitReadableUntried(*fresh) : co_await e.src->WaitReadable(); !w) {
        if (w.error().Kind() == ErrorKind::kEof) co_return total;
        co_return Fail(w.error());
      }
    }
    bool bulk = false;
    auto moved = co_await MoveOne(&e, bulk_region.IsNull() ? nullptr : &bulk_region, std::exchange(at_once, nullptr),
                                  &wait_first, &bulk);
    if (!moved) co_return Fail(std::move(moved.error()));
    if (*moved == kEnd) co_return total;
    if (*moved == kNothingYet) {
      wait_first = true;
      continue;
    }
    total += *moved;
    if (!bulk || can_splice) {
      bulk_region.Release();
    } else if (bulk_region.IsNull()) {
      bulk_region = buf::Buffer::New(kBulkBufferSize);
    }
    if (bulk && can_splice) {
      auto spliced = co_await SpliceRest(AsTcpConn(e.dst), AsTcpConn(e.src), &e.counters);
      if (!spliced) co_return Fail(spliced.error());
      total += spliced->moved;
      if (!spliced->no_pipe) co_return total;
      can_splice = false;
    }
  }
}

bool CloseWriteOrClose(const ConnPtr& c) {
  for (ConnPtr cur = c; cur; cur = cur->Upstream()) {
    if (cur->SupportsCloseWrite()) {
      if (cur->CloseWrite()) return true;
      break;
    }
  }
  (void)c->Close();
  return false;
}

}  // namespace zelk::netio
