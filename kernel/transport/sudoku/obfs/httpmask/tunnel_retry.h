// The one retry policy of every HTTP tunnel request: which failures are transient (worth
// another attempt on a fresh connection), the back-off arithmetic, and waits that end early
// when the tunnel connection closes meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/netio/conn.h"

namespace zelk::sudoku::httpmask {

using std::chrono::milliseconds;

// A reply with an unexpected status: "bad status: 503 Service Unavailable" ("bad status" when
// the status text is empty).
Error httpStatusError(std::string_view status);
// The code of the first status error in the chain.
std::optional<int> statusErrorCode(const Error& e);

// 408, 429 and every code of 500 or more.
bool isRetryableStatusCode(int code);
bool isRetryableHTTPTransportError(const Error& e);
// Whether the error arose while opening the TCP connection.
bool isDialError(const Error& e);

// The smaller of ceiling and twice the larger of current and floor.
milliseconds nextBackoff(milliseconds current, milliseconds floor, milliseconds ceiling);

using ClosedErrFunc = std::function<Error()>;
// Success after delay; the closed error (the closed-pipe error without one) when done comes
// first.
netio::Task<Result<void>> waitRetry(std::shared_ptr<notify::Signal> done, ClosedErrFunc closedErr, milliseconds delay);
// Attempts until one succeeds or fails permanently (neither a dial error nor transient),
// doubling the wait from base up to ceiling in between; no attempt limit.
netio::Task<Result<void>> retryPersistent(std::shared_ptr<notify::Signal> done, ClosedErrFunc closedErr,
                                          milliseconds base, milliseconds ceiling,
                                          std::function<netio::Task<Result<void>>()> attempt);

}  // namespace zelk::sudoku::httpmask
