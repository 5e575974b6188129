/*
 * Waits on the control stream for a push reply that may arrive in several parts. Buffered bytes
 * are checked and taken first; then each turn of the loop reads a chunk, appends it, looks for
 * fatal messages and merges any new part into the accumulated reply. It ends with a complete
 * reply, an error, or the partial result once no wait is left.
 */
#include "kernel/transport/openvpn/push_read.h"

#include <algorithm>

namespace zelk::transport::openvpn {
namespace {

using namespace std::chrono_literals;

constexpr auto kShortRead = 300ms;
constexpr auto kContinuationWait = 30s;

bool Set(TimePoint t) { return t != TimePoint{}; }

// Clears the connection's read deadline on every way out.
struct ReadDeadlineReset {
  ControlMessageConn& conn;
  ~ReadDeadlineReset() { conn.SetReadDeadline(TimePoint{}); }
};

}  // namespace

Task<Result<TokenPushRead>> readTokenPushReply(Context ctx, ControlMessageConn& conn, Bytes buffered,
                                               std::array<TimePoint, 3> times) {
  if (buffered.size() > kTLSControlLimit)
    co_return Failf("openvpn TLS control buffer exceeds {} bytes", kTLSControlLimit);
  Bytes buf = std::move(buffered);
  // C is the continuation deadline, A the auth-pending one, and E the earlier of them, which
  // bounds the wait while C is set.
  TimePoint C = times[0], E = times[0], A{};
  const TimePoint anchor = times[1], fallback = times[2];
  std::optional<PushReply> acc;
  // An AUTH_PENDING notice holds the read open until its deadline; the first part of a
  // continued reply opens the wait for the rest.
  auto partial = [&](std::optional<PushReply>& r) {
    if (r->CarriesAuthPending()) {
      anchorAuthPendingDeadline(r, anchor);
      A = r->authPendingUntil;
      if (Set(C)) E = std::min(C, A);
      conn.SetDeadline(A);
    }
    if (r->PushContinuation == 2 && !Set(C)) {
      C = Set(fallback) ? fallback : Clock::now() + kContinuationWait;
      E = Set(A) ? std::min(C, A) : C;
      conn.SetDeadline(E);
    }
  };
  if (auto e = controlMessageError(buf)) co_return Fail(*e);
  auto first = takePushReply(buf);
  if (first.complete) co_return TokenPushRead{std::move(first.reply), std::move(first.rest)};
  buf = std::move(first.rest);
  if (first.reply) {
    acc = std::move(first.reply);
    partial(acc);
  }
  if (auto e = controlMessageError(buf)) co_return Fail(*e);
  ReadDeadlineReset reset{conn};
  for (int attempt = 0;; ++attempt) {
    TimePoint until = Clock::now() + kShortRead;
    if (Set(E) && E < until) until = E;
    conn.SetReadDeadline(until);
    auto more = co_await conn.Read(ctx);
    if (more)
      if (auto a = appendTLSControl(buf, *more); !a) co_return Fail(std::move(a.error()));
    if (auto e = controlMessageError(buf)) co_return Fail(*e);
    auto taken = takePushReply(buf);
    buf = std::move(taken.rest);
    if (taken.reply) {
      // Runs on the new part alone, before the merge, so that a notice already held in acc does
      // not reset the connection's deadline again.
      partial(taken.reply);
      acc = mergePushReply(acc, std::move(taken.reply));
      if (taken.complete) co_return TokenPushRead{std::move(acc), std::move(buf)};
    }
    const bool waitMore = Set(C) && Clock::now() < E;
    if (!more) {
      if (!more.error().IsTimeout() || ctx.Done()) co_return Fail(std::move(more.error()));
      if (waitMore) continue;
      co_return TokenPushRead{std::move(acc), std::move(buf)};
    }
    // With no continuation pending, a chunk on the first attempt earns one more read and a chunk
    // on the second ends the loop. With one pending, reads go on until E.
    if (Set(C) ? waitMore : attempt == 0) continue;
    co_return TokenPushRead{std::move(acc), std::move(buf)};
  }
}

}  // namespace zelk::transport::openvpn
