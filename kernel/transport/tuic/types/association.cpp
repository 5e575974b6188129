/*
 * Sends each command on a stream of its own, giving the result to the awaiting caller or, when
 * detached, to the `defer` hook.
 */
#include "kernel/transport/tuic/types/association.h"

#include "kernel/transport/tuic/types/on_strand.h"

namespace zelk::tuic::types {

netio::Task<Result<void>> SendOnStream(QuicLive live, std::vector<std::byte> bytes) {
  auto s = co_await live.conn->OpenStream(false);
  if (!s) co_return Fail(s.error());
  auto w = co_await (*s)->Write(bytes);
  (void)(*s)->CloseWrite();
  co_return w;
}

void SendOnStreamDetached(QuicLive live, std::vector<std::byte> bytes, DeferQuicConn defer) {
  // Copied first, since `live` is moved away in the same call that needs the strand.
  auto strand = live.strand;
  Detach(strand, [](QuicLive live, std::vector<std::byte> bytes, DeferQuicConn defer) -> netio::Task<void> {
    auto r = co_await SendOnStream(live, std::move(bytes));
    // A stream that could not be opened is reported here as well.
    if (defer) defer(live, r ? std::nullopt : std::optional(r.error()));
  }(std::move(live), std::move(bytes), std::move(defer)));
}

}  // namespace zelk::tuic::types
