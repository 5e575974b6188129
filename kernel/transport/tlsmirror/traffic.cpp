/*
 * Plays a script of HTTP requests over one carrier connection and supplies the two HTTP clients
 * that carry them. The runner builds a client from the ALPN, then turns a step into a request,
 * reads or detaches the response body, waits out the step's remaining time and picks the next
 * index. Both clients take the same request struct and hand back a status plus a body to be read
 * by the caller. Over HTTP/1.1 the exchanges share one buffered reader, so a body must be drained
 * before the next request, while HTTP/2 gives an exchange its own stream.
 */
#include "kernel/transport/tlsmirror/traffic.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <charconv>

#include "kernel/common/convert/url.h"
#include "kernel/common/net/buffered.h"
#include "kernel/common/runtime/timer.h"
#include "kernel/common/utils/random.h"
#include "kernel/common/utils/text.h"
#include "kernel/transport/mux/h2_session.h"
#include "kernel/transport/ws/http_head.h"
#include "kernel/transport/xhttp/h1_codec.h"

namespace zelk::tlsmirror {
namespace {

// The match is case-sensitive, which suffices for the canonical names that StepRequest produces; a
// "user-agent" entry would not count and the default would be added as well.
bool HasUserAgent(const trafficRequest& req) {
  for (const auto& [name, value] : req.Headers) {
    if (name == "User-Agent") return true;
  }
  return false;
}

// A CR or LF inside a value would end its line early and turn the remainder into further header
// lines.
bool BreaksHead(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Reads the body to its end and drops it.
netio::Task<Result<void>> Discard(netio::ConnPtr body) {
  std::vector<std::byte> chunk(16 * 1024);
  for (;;) {
    auto n = co_await body->Read(chunk);
    if (!n) {
      // End of stream is the expected outcome and counts as success; other read errors go back to
      // the caller.
      if (n.error().Is(ErrorKind::kEof)) co_return Result<void>{};
      co_return Fail(n.error());
    }
  }
}

netio::Task<void> DiscardInBackground(netio::ConnPtr body) {
  (void)co_await Discard(body);
  (void)body->Close();
}

class trafficHTTP1Transport final : public trafficHTTPTransport {
 public:
  // conn is copied into conn_ before it is moved into reader_, because members are initialized in
  // the order they are declared. Swapping the two declarations would leave conn_ empty.
  explicit trafficHTTP1Transport(netio::ConnPtr conn) : conn_(conn), reader_(net::NewBufferedConn(std::move(conn))) {}

  netio::Task<Result<trafficResponse>> RoundTrip(Context ctx, trafficRequest req) override {
    if (req.Method.empty() || req.Method.find_first_of(" \r\n") != std::string::npos || BreaksHead(req.Target) ||
        req.Target.find(' ') != std::string::npos || BreaksHead(req.Authority)) {
      co_return Fail(Error("net/http: invalid request line"));
    }
    std::string head = req.Method + " " + req.Target + " HTTP/1.1\r\nHost: " + req.Authority + "\r\n";
    for (const auto& [name, value] : req.Headers) {
      if (BreaksHead(name) || BreaksHead(value)) co_return Fail(Error("net/http: invalid header field"));
      head += name + ": " + value + "\r\n";
    }
    if (!HasUserAgent(req)) head += "User-Agent: " + std::string(kTrafficUserAgent) + "\r\n";
    if (!req.Body.empty()) head += "Content-Length: " + std::to_string(req.Body.size()) + "\r\n";
    head += "\r\n" + req.Body;
    // Closing the connection is what wakes a write or read that is blocked when ctx ends. The hook
    // covers the exchange up to the response head and is lifted by stop() before the body is
    // handed out.
    const AfterFuncGuard stop(ctx.AfterFunc([c = conn_] { (void)c->Close(); }));
    auto w = co_await conn_->Write(xhttp::h1::Bytes(head));
    // A failed write is turned into a failed reply, so both failures pass through the single check
    // below.
    auto reply = w ? co_await ws::ReadResponseHead(*reader_) : Result<ws::ResponseHead>(Fail(w.error()));
    stop();
    // The context's error comes first, since an I/O error seen after ctx ended may just be the
    // result of the close above.
    if (!reply) co_return Fail(ctx.Err().value_or(reply.error()));
    auto framing = xhttp::h1::FramingOf(reply->header, false);
    if (!framing) co_return Fail(framing.error());
    // Responses that carry no body whatever their head says (RFC 9112 section 6.3).
    if (req.Method == "HEAD" || reply->status / 100 == 1 || reply->status == 204 || reply->status == 304) {
      *framing = xhttp::h1::Framing{};
      // Length 0 makes the body end at once. A 204 announcing Content-Length: 9 would otherwise
      // take nine bytes from the response that follows.
      framing->length = 0;
    }
    co_return trafficResponse{reply->status, xhttp::h1::NewBodyReader(reader_, *framing, true)};
  }

 private:
  netio::ConnPtr conn_;
  // Shared with the body readers and kept across exchanges, because a read may already have
  // buffered the start of the next response.
  net::BufferedConnPtr reader_;  // 4096 bytes
};

class trafficHTTP2Transport final : public trafficHTTPTransport {
 public:
  explicit trafficHTTP2Transport(std::shared_ptr<mux::H2Session> session) : session_(std::move(session)) {}
  ~trafficHTTP2Transport() override { session_->Close(); }

  netio::Task<Result<trafficResponse>> RoundTrip(Context ctx, trafficRequest req) override {
    // HTTP/2 requires the pseudo-header fields to precede the regular ones, so they are placed
    // first.
    mux::Headers fields = {
        {":method", req.Method}, {":scheme", req.Scheme}, {":authority", req.Authority}, {":path", req.Target}};
    for (const auto& [name, value] : req.Headers) {
      std::string lower = name;
      for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      // :authority stands in for host, HTTP/2 forbids connection and transfer-encoding, and
      // content-length is derived from Body below so that it cannot disagree with it.
      if (lower == "host" || lower == "connection" || lower == "transfer-encoding" || lower == "content-length") {
        continue;
      }
      fields.emplace_back(std::move(lower), value);
    }
    if (!HasUserAgent(req)) fields.emplace_back("user-agent", kTrafficUserAgent);
    if (!req.Body.empty()) fields.emplace_back("content-length", std::to_string(req.Body.size()));
    auto stream = session_->Request(fields);
    if (!stream) co_return Fail(stream.error());
    auto s = *stream;
    const AfterFuncGuard stop(ctx.AfterFunc([s] { (void)s->Close(); }));
    Result<mux::Headers> head = Fail(ErrCanceled());
    // An empty body counts as sent without a write; CloseWrite then ends the request side in
    // either case, before the response head is awaited.
    auto sent = req.Body.empty() ? Result<size_t>(0) : co_await s->Write(xhttp::h1::Bytes(req.Body));
    if (sent) (void)s->CloseWrite();
    head = sent ? co_await s->Head() : Result<mux::Headers>(Fail(sent.error()));
    stop();
    if (!head) {
      (void)s->Close();
      co_return Fail(ctx.Err().value_or(head.error()));
    }
    trafficResponse resp;
    // Status stays 0 when the field is absent or does not start with a number.
    if (const auto* status = mux::FindHeader(*head, ":status")) {
      std::from_chars(status->data(), status->data() + status->size(), resp.Status);
    }
    resp.Body = s;
    co_return resp;
  }

 private:
  std::shared_ptr<mux::H2Session> session_;
};

// The step as a request: the whole Path text is the path, the authority is Host without its
// port and brackets.
trafficRequest StepRequest(const TrafficStep& step) {
  convert::URL url;
  url.scheme = "https";
  url.host = step.Host;
  // Assigning the raw text to path, without parsing it as a URL, makes a question mark part of the
  // path: "/a b?c" becomes "/a%20b%3Fc".
  url.path = step.Path;
  trafficRequest req;
  req.Method = step.Method.empty() ? "GET" : step.Method;
  req.Scheme = "https";
  req.Authority = url.Hostname();
  req.Target = url.EscapedPath();
  if (req.Target.empty()) req.Target = "/";
  for (const auto& h : step.Headers) {
    if (h.Name.empty()) continue;
    const std::string name = ws::CanonicalHeaderKey(h.Name);
    // Value goes out before Values, and an empty Value is skipped so that a header can be given
    // through Values alone.
    if (!h.Value.empty()) req.Headers.emplace_back(name, h.Value);
    for (const auto& v : h.Values) req.Headers.emplace_back(name, v);
  }
  return req;
}

}  // namespace

netio::Task<Result<trafficHTTPTransportPtr>> newTrafficHTTPTransport(Context, netio::ConnPtr conn, std::string alpn) {
  if (alpn == "h2") {
    mux::H2Options options;
    options.auto_respond = false;
    options.require_ok = false;
    options.label = "tlsmirror";
    auto session =
        mux::StartHttp2(conn, mux::Role::kClient, std::move(options), co_await boost::asio::this_coro::executor);
    if (!session) co_return Fail(session.error());
    co_return std::make_shared<trafficHTTP2Transport>(std::move(*session));
  }
  if (alpn.empty() || alpn == "http/1.1") co_return std::make_shared<trafficHTTP1Transport>(std::move(conn));
  co_return Failf("tlsmirror: unknown carrier ALPN {}", utils::Quote(alpn));
}

netio::Task<Result<void>> waitTrafficStep(Context ctx, Duration d) {
  auto elapsed = notify::Signal::Make();
  auto ended = notify::Signal::Make();
  auto timer = AfterFunc(d, [elapsed] { elapsed->Close(); });
  auto stop = ctx.AfterFunc([ended] { ended->Close(); });
  const int index = co_await notify::WaitAny({elapsed, ended});
  // Whichever side won, the timer and the context hook are both cancelled so that neither lingers
  // after the wait.
  timer.Stop();
  stop();
  if (index == 0) co_return Result<void>{};
  co_return Fail(ctx.Err().value_or(ErrCanceled()));
}

netio::Task<Result<void>> runTrafficStepWithClock(Context ctx, trafficHTTPTransportPtr transport, std::string alpn,
                                                  ClockFn now, WaitFn wait, TrafficStep step) {
  // Taken before the request, so the round trip and any awaited body reading count towards the
  // step's least duration.
  const TimePoint start = now();
  auto resp = co_await transport->RoundTrip(ctx, StepRequest(step));
  if (!resp) co_return Fail(resp.error());
  // Only HTTP/2 can leave a body unread while later requests proceed on other streams; over
  // HTTP/1.1 the next response sits behind this body.
  if (step.H2DoNotWaitForDownloadFinish && alpn == "h2") {
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, DiscardInBackground(resp->Body),
                          boost::asio::detached);
  } else {
    auto read = co_await Discard(resp->Body);
    auto closed = resp->Body->Close();
    if (!read) co_return Fail(read.error());
    if (!closed) co_return Fail(closed.error());
  }
  const Duration elapsed = now() - start;
  auto least = step.WaitTime.Duration();
  if (!least) co_return Fail(least.error());
  const Duration want = std::chrono::nanoseconds(*least);
  if (elapsed >= want) co_return Result<void>{};
  co_return co_await wait(ctx, want - elapsed);
}

// An empty optional means no jump, and the runner goes on to index + 1. GotoLocation is returned
// unchecked; the runner tests its range.
Result<std::optional<int64_t>> chooseNextTrafficStep(int64_t, const TrafficStep& step) {
  if (step.NextStep.empty()) return std::optional<int64_t>();
  int32_t total = 0;
  for (const auto& c : step.NextStep) total = int32_t(uint32_t(total) + uint32_t(c.Weight));
  if (total <= 0) return Failf("tlsmirror: invalid next-step weight total {}", total);
  // With weights 1 and 3 the total is 4: r = 0 picks the first (sum 1), r = 1 to 3 the second (sum
  // 4). A leading weight of 0 cannot be drawn, as 0 > r fails even for r = 0.
  const int32_t r = int32_t(utils::RandomBelow(uint32_t(total)));
  int64_t sum = 0;
  for (const auto& c : step.NextStep) {
    sum += c.Weight;
    if (sum > r) return std::optional<int64_t>(c.GotoLocation);
  }
  // Reached only if the 32-bit total wrapped; otherwise the last sum equals total and exceeds r.
  return std::optional<int64_t>(step.NextStep.back().GotoLocation);
}

netio::Task<void> runTrafficGenerator(Context ctx, netio::ConnPtr carrier, std::optional<TrafficGenerator> generator,
                                      std::string alpn, std::function<void()> onReady,
                                      std::shared_ptr<notify::Signal> recall) {
  if (!generator || generator->Steps.empty()) {
    (void)co_await Discard(carrier);
    co_return;
  }
  auto transport = co_await newTrafficHTTPTransport(ctx, carrier, alpn);
  if (!transport) {
    (void)carrier->Close();
    co_return;
  }
  const auto& steps = generator->Steps;
  bool ready = false;
  int64_t index = 0;
  while (!ctx.Done()) {
    // Running past the last step and jumping outside the script, such as to -1, both end here with
    // the carrier closed.
    if (index < 0 || index >= int64_t(steps.size())) {
      (void)carrier->Close();
      co_return;
    }
    const TrafficStep& step = steps[size_t(index)];
    if (!co_await runTrafficStepWithClock(
            ctx, *transport, alpn, [] { return Clock::now(); }, waitTrafficStep, step)) {
      co_return;
    }
    if (step.ConnectionReady && !ready) {
      ready = true;
      // Runs before the recall check, so a recall closed from inside onReady already takes effect
      // in this same step.
      if (onReady) onReady();
    }
    if (step.ConnectionRecallExit && (ctx.Done() || recall->Closed())) {
      (void)carrier->Close();
      co_return;
    }
    auto next = chooseNextTrafficStep(index, step);
    if (!next) co_return;
    index = *next ? **next : index + 1;
  }
}

}  // namespace zelk::tlsmirror
