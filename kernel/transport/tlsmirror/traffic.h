// The carrier traffic generator: a script of ordinary HTTP requests run over the carrier TLS
// connection of a client, so that the carrier's traffic has the shape of a browser fetching
// pages, and the minimal HTTP/1.1 and HTTP/2 clients (chosen by the carrier's ALPN) that the
// steps and the enrollment check use. One runner per carrier, on a task of its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/common/context/context.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/common/netio/conn.h"
#include "kernel/transport/tlsmirror/config.h"

namespace zelk::tlsmirror {

struct trafficRequest {
  std::string Method;                                        // sent as given
  std::string Scheme;                                        // "https", or "http" for the enrollment check
  std::string Authority;                                     // Host header or ":authority"
  std::string Target;                                        // the escaped path
  std::vector<std::pair<std::string, std::string>> Headers;  // canonical names, in order
  std::string Body;
};

struct trafficResponse {
  int Status = 0;
  netio::ConnPtr Body;  // read until end of stream; closing ends the exchange
};

// One request at a time; a response body is read to its end before the next request.
class trafficHTTPTransport {
 public:
  virtual ~trafficHTTPTransport() = default;
  virtual netio::Task<Result<trafficResponse>> RoundTrip(Context ctx, trafficRequest req) = 0;
};
using trafficHTTPTransportPtr = std::shared_ptr<trafficHTTPTransport>;

// The user agent of requests whose script names none.
inline constexpr std::string_view kTrafficUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36";

// "h2": HTTP/2 spoken with prior knowledge on conn itself; "http/1.1" or empty: HTTP/1.1 on
// conn behind a 4096-byte reader; anything else fails with "tlsmirror: unknown carrier ALPN %q".
// The HTTP/2 session runs on the awaiting task's executor.
netio::Task<Result<trafficHTTPTransportPtr>> newTrafficHTTPTransport(Context ctx, netio::ConnPtr conn,
                                                                     std::string alpn);

using ClockFn = std::function<TimePoint()>;
using WaitFn = std::function<netio::Task<Result<void>>(Context ctx, Duration d)>;

// The step's request; reads the body to its end (in the background over "h2" when the step
// says so), then waits out the rest of the step's least duration.
netio::Task<Result<void>> runTrafficStepWithClock(Context ctx, trafficHTTPTransportPtr transport, std::string alpn,
                                                  ClockFn now, WaitFn wait, TrafficStep step);
// Waits d or until ctx ends (its error).
netio::Task<Result<void>> waitTrafficStep(Context ctx, Duration d);
// The weighted choice among the step's candidates: none without candidates; "tlsmirror:
// invalid next-step weight total %d" for a total of 0 or less.
Result<std::optional<int64_t>> chooseNextTrafficStep(int64_t current, const TrafficStep& step);

// Runs the script over the carrier until it ends (see the package notes); without a script,
// or with an empty one, reads and drops what the carrier delivers until it fails. onReady
// runs at most once, after the first step marked ConnectionReady.
netio::Task<void> runTrafficGenerator(Context ctx, netio::ConnPtr carrier, std::optional<TrafficGenerator> generator,
                                      std::string alpn, std::function<void()> onReady,
                                      std::shared_ptr<notify::Signal> recall);

}  // namespace zelk::tlsmirror
