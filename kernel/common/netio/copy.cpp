#include "kernel/common/netio/copy.h"

#include <functional>
#include <vector>

#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/pool/alloc.h"

namespace zelk::netio {

namespace {

// A read shorter than this leaves the copy loop waiting before its next buffer.
constexpr size_t kShortRead = 4096;

// The counters of the counting wrappers the loop bypassed; every moved chunk is reported.
struct Counters {
  std::vector<CountFunc> funcs;
  void operator()(int64_t n) const {
    for (const auto& f : funcs) f(n);
  }
};

}  // namespace

Task<Result<int64_t>> Copy(ConnPtr dst, ConnPtr src) {
  int64_t total = 0;
  Counters counters;
  for (;;) {
    if (auto cached = src->ReadCached(); cached && !cached->IsEmpty()) {
      int64_t n = static_cast<int64_t>(cached->Len());
      total += n;
      if (auto w = co_await dst->WriteBuffer(std::move(*cached)); !w) co_return Fail(w.error());
      counters(n);
    }
    ConnPtr up;
    if (auto* counting = dynamic_cast<CountingConn*>(src.get())) {
      auto [inner, count] = counting->UnwrapReader();
      up = std::move(inner);
      if (up && count) counters.funcs.push_back(std::move(count));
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
      if (up && count) counters.funcs.push_back(std::move(count));
    } else if (dst->WriterReplaceable()) {
      up = dst->Upstream();
    }
    if (!up) break;
    dst = std::move(up);
  }

  // Two sockets start with buffers too: a short exchange (a request and its answer) costs
  // fewer system calls so than through a pipe. A read that fills a whole buffer tells of a
  // bulk transfer, which goes on by splice(2) (by buffers still when no pipe can be had).
  auto tsrc = AsTcpConn(src);
  auto tdst = AsTcpConn(dst);
  bool can_splice = tsrc && tdst;

  // After a short read the sender has likely paused: the loop waits for the next bytes before
  // it takes a buffer, so an idle connection holds none. After a long one more bytes are
  // likely there already and the read goes first.
  bool wait_first = true;
  // A relay that cannot splice (a protocol's connection on one side) moves a bulk transfer
  // in the pool's largest regions: each read and write then carries twice the bytes, and the
  // system calls and wake-ups per byte, which dominate such a relay, halve.
  size_t size = pool::kRelayBufferSize;
  for (;;) {
    if (wait_first) {
      if (auto w = co_await src->WaitReadable(); !w) {
        if (w.error().Kind() == ErrorKind::kEof) co_return total;
        co_return Fail(w.error());
      }
    }
    auto b = buf::Buffer::New(size);
    auto r = co_await src->ReadBuffer(b);
    if (!r) {
      if (r.error().Kind() == ErrorKind::kEof) co_return total;
      co_return Fail(r.error());
    }
    wait_first = b.Len() < kShortRead;
    const bool bulk = b.Len() >= pool::kRelayBufferSize;
    size = bulk && !can_splice ? pool::kMaxClass : pool::kRelayBufferSize;
    int64_t n = static_cast<int64_t>(b.Len());
    total += n;
    if (auto w = co_await dst->WriteBuffer(std::move(b)); !w) co_return Fail(w.error());
    counters(n);
    if (bulk && can_splice) {
      std::function<void(int64_t)> report = [&counters](int64_t moved) { counters(moved); };
      auto spliced = co_await SpliceCopy(tdst, tsrc, report);
      if (!spliced) co_return Fail(spliced.error());
      total += spliced->moved;
      if (!spliced->no_pipe) co_return total;
      can_splice = false;
    }
  }
}

void CloseWriteOrClose(const ConnPtr& c) {
  for (ConnPtr cur = c; cur; cur = cur->Upstream()) {
    if (cur->SupportsCloseWrite()) {
      if (cur->CloseWrite()) return;
      break;
    }
  }
  (void)c->Close();
}

}  // namespace zelk::netio
