#include "kernel/common/netio/copy.h"

#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/pool/alloc.h"

namespace zelk::netio {

Task<Result<int64_t>> Copy(ConnPtr dst, ConnPtr src) {
  int64_t total = 0;
  for (;;) {
    if (auto cached = src->ReadCached(); cached && !cached->IsEmpty()) {
      total += static_cast<int64_t>(cached->Len());
      if (auto w = co_await dst->WriteBuffer(std::move(*cached)); !w) co_return Fail(w.error());
    }
    auto up = src->ReaderReplaceable() ? src->Upstream() : nullptr;
    if (!up) break;
    src = std::move(up);
  }
  for (;;) {
    auto up = dst->WriterReplaceable() ? dst->Upstream() : nullptr;
    if (!up) break;
    dst = std::move(up);
  }

  TcpConn* tsrc = AsTcpConn(src.get());
  TcpConn* tdst = AsTcpConn(dst.get());
  if (tsrc && tdst) {
    auto n = co_await SpliceCopy(*tdst, *tsrc);
    if (!n) co_return Fail(n.error());
    co_return total + *n;
  }

  for (;;) {
    auto b = buf::Buffer::New(pool::kRelayBufferSize);
    auto r = co_await src->ReadBuffer(b);
    if (!r) {
      if (r.error().Kind() == ErrorKind::kEof) co_return total;
      co_return Fail(r.error());
    }
    total += static_cast<int64_t>(b.Len());
    if (auto w = co_await dst->WriteBuffer(std::move(b)); !w) co_return Fail(w.error());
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
