/*
 * Decides which failed requests are worth repeating and paces the repeats. Errors are judged along
 * their whole chain of causes, by kind, by the status code in their text or by known phrases.
 * retryPersistent joins these tests with waitRetry, whose pause ends early when the owner's done
 * signal fires.
 */
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_retry.h"

#include "kernel/common/runtime/timer.h"
#include "kernel/transport/sudoku/obfs/sudoku/text.h"

namespace zelk::sudoku::httpmask {
namespace {

constexpr std::string_view kStatusPrefix = "bad status";

// Depth first, an error before its causes. The result points into e's chain, so it must not
// outlive e.
template <class F>
const Error* findInChain(const Error& e, F&& pred) {
  if (pred(e)) return &e;
  for (const auto& c : e.Causes()) {
    if (const Error* f = findInChain(*c, pred)) return f;
  }
  return nullptr;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// statusErrorCode reads the code back out of this text, so the two must change together.
Error httpStatusError(std::string_view status) {
  if (status.empty()) return Error(std::string(kStatusPrefix));
  return Error(std::string(kStatusPrefix) + ": " + std::string(status));
}

std::optional<int> statusErrorCode(const Error& e) {
  std::optional<int> code;
  // The result travels through code; the predicate's true only ends the search.
  findInChain(e, [&](const Error& x) {
    std::string_view m = x.Message();
    // 15 is the 12 characters of "bad status: " plus three digits: "bad status: 503 Service
    // Unavailable" gives 503.
    if (!startsWith(m, "bad status: ") || m.size() < 15) return false;
    std::string_view d = m.substr(12, 3);
    if (!std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    code = (d[0] - '0') * 100 + (d[1] - '0') * 10 + (d[2] - '0');
    return true;
  });
  return code;
}

bool isRetryableStatusCode(int code) { return code == 408 || code == 429 || code >= 500; }

bool isRetryableHTTPTransportError(const Error& e) {
  // Comes first, so that a caller's cancellation or deadline is final even if the chain also holds
  // a retryable kind.
  if (e.Is(ErrorKind::kCanceled) || e.Is(ErrorKind::kDeadlineExceeded)) return false;
  // A status code settles the matter alone: 404 is final, whatever else the chain holds.
  if (auto code = statusErrorCode(e)) return isRetryableStatusCode(*code);
  if (e.Is(ErrorKind::kEof) || e.Is(ErrorKind::kUnexpectedEof) || e.Is(ErrorKind::kClosedPipe) ||
      e.Is(ErrorKind::kClosed)) {
    return true;
  }
  if (e.Is(ErrorKind::kTimeout)) return true;
  // Last resort for errors known only by their wording; lower-casing makes the match ignore case.
  return findInChain(e, [](const Error& x) {
           const std::string m = LowerASCII(x.Message());
           for (std::string_view s : {"connection reset", "broken pipe", "connection aborted",
                                      "use of closed network connection", "server closed idle connection"}) {
             if (m.find(s) != std::string::npos) return true;
           }
           return false;
         }) != nullptr;
}

bool isDialError(const Error& e) {
  return findInChain(e, [](const Error& x) {
           return startsWith(x.Message(), "dial ") || startsWith(x.Message(), "connect ");
         }) != nullptr;
}

milliseconds nextBackoff(milliseconds current, milliseconds floor, milliseconds ceiling) {
  // The floor applies before doubling and the ceiling last: with floor 50 and ceiling 1000, 0
  // gives 100 and 800 gives 1000.
  return std::min(ceiling, 2 * std::max(current, floor));
}

netio::Task<Result<void>> waitRetry(std::shared_ptr<notify::Signal> done, ClosedErrFunc closedErr, milliseconds delay) {
  // Index 0 means done fired, 1 that the delay passed. Without a done signal only the timer can
  // wake it.
  auto w = notify::Waker::Make();
  if (done) done->Subscribe(w, 0);
  auto timer = AfterFunc(std::max(delay, milliseconds(0)), [w] { w->Wake(1); });
  const int index = co_await w->Wait();
  timer.Stop();
  if (done) done->Unsubscribe(w.get());
  if (index == 1) co_return Result<void>{};
  co_return Fail(closedErr ? closedErr() : ErrClosedPipe());
}

// Has no limit on attempts: it ends on success, on an error not worth repeating, or when done
// fires during a pause. Base 100 and ceiling 300 give pauses of 100, 200, 300, 300; with base 0
// every pause is 0.
netio::Task<Result<void>> retryPersistent(std::shared_ptr<notify::Signal> done, ClosedErrFunc closedErr,
                                          milliseconds base, milliseconds ceiling,
                                          std::function<netio::Task<Result<void>>()> attempt) {
  base = std::max(base, milliseconds(0));
  const milliseconds limit = std::max(ceiling, base);
  milliseconds delay = base;
  for (;;) {
    auto r = co_await attempt();
    if (r) co_return r;
    if (!isDialError(r.error()) && !isRetryableHTTPTransportError(r.error())) co_return r;
    // A close during the pause returns the closing error in place of the attempt's.
    if (auto w = co_await waitRetry(done, closedErr, delay); !w) co_return w;
    delay = std::min(2 * delay, limit);
  }
}

}  // namespace zelk::sudoku::httpmask
