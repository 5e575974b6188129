/*
 * Checks the traffic script from its parts up to the whole runner. The weighted choice is tested
 * directly, single steps run against a fake transport with a hand-moved clock and a recording
 * wait, and the HTTP/1.1 client and the runner talk to small servers over real TCP pairs. Peers
 * run as detached coroutines on the test's own executor, so a test starts its peer first and then
 * awaits the code under test. The two sides coordinate through shared pointers that the peer polls
 * or fills.
 */
#include "kernel/transport/tlsmirror/traffic.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/deadline/deadline.h"
#include "kernel/transport/tlsmirror/test_support.h"

namespace zelk::tlsmirror {
namespace {

using testing::AsBytes;
using testing::Text;
using zelk::testing::RunTask;

// Candidates are written as {weight, target index}, so {7, 3} means weight 7 and a jump to step 3.
TrafficStep StepTo(std::vector<TrafficTransferCandidate> next) {
  TrafficStep s;
  s.NextStep = std::move(next);
  return s;
}

// Covers the absence of candidates, the proportions of the draw and the rejected totals. The
// current index passed first has no influence on the result.
TEST(TlsMirrorTrafficTest, NextStepsAreDrawnByWeight) {
  // No candidates: none chosen.
  auto none = chooseNextTrafficStep(4, TrafficStep{});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // The total is 7, so whatever r is drawn from 0 to 6 lies below the first running sum of 7.
  auto single = StepTo({{7, 3}});
  for (int i = 0; i < 50; ++i) EXPECT_EQ(chooseNextTrafficStep(0, single).value(), std::optional<int64_t>(3));

  // The first running sum is 0 and does not exceed even r = 0, so the draw must fall through to
  // the second candidate.
  auto zeroFirst = StepTo({{0, 1}, {5, 2}});
  for (int i = 0; i < 200; ++i) EXPECT_EQ(chooseNextTrafficStep(0, zeroFirst).value(), std::optional<int64_t>(2));

  // Of the four possible draws, r = 0 leads to 10 and r = 1, 2 or 3 lead to 20, hence the expected
  // quarter.
  auto split = StepTo({{1, 10}, {3, 20}});
  int tens = 0;
  // One standard deviation of the share is sqrt(0.25 * 0.75 / 8000), about 0.0048, which makes a
  // chance failure of the 0.03 tolerance very unlikely.
  const int draws = 8000;
  for (int i = 0; i < draws; ++i) tens += chooseNextTrafficStep(0, split).value() == std::optional<int64_t>(10);
  // A quarter, within about six standard deviations.
  EXPECT_NEAR(double(tens) / draws, 0.25, 0.03);

  EXPECT_EQ(chooseNextTrafficStep(0, StepTo({{0, 1}, {0, 2}})).error().Message(),
            "tlsmirror: invalid next-step weight total 0");
  // 2 - 5 gives -3. The total is checked before the draw, so the positive first weight does not
  // rescue the choice.
  EXPECT_EQ(chooseNextTrafficStep(0, StepTo({{2, 1}, {-5, 2}})).error().Message(),
            "tlsmirror: invalid next-step weight total -3");
  // Weights add up as 32-bit numbers: two large ones wrap below zero.
  EXPECT_EQ(chooseNextTrafficStep(0, StepTo({{INT32_MAX, 1}, {1, 2}})).error().Message(),
            "tlsmirror: invalid next-step weight total -2147483648");
}

// A transport that answers every request at once with a body fed by the test.
class FakeTransport final : public trafficHTTPTransport {
 public:
  std::vector<trafficRequest> requests;
  // Null until the first request arrives, which lets helper coroutines poll it to learn that
  // RoundTrip has run. A test that reuses the transport must reset it or watch requests instead.
  netio::ConnPtr bodyWriter;  // the far end of the last response body

  netio::Task<Result<trafficResponse>> RoundTrip(Context, trafficRequest req) override {
    requests.push_back(std::move(req));
    // Each request gets a fresh pipe: what a test writes to writer is read from body, and closing
    // writer ends the body.
    auto [body, writer] = deadline::Pipe();
    bodyWriter = writer;
    co_return trafficResponse{200, body};
  }
};

struct FakeClock {
  // Held by pointer so that copies of the clock share one instant. A helper advancing its own copy
  // thereby moves the time seen by the step.
  std::shared_ptr<TimePoint> at = std::make_shared<TimePoint>(Clock::now());
  ClockFn Fn() const {
    return [at = at] { return *at; };
  }
};

// A wait that returns at once and remembers how long it was asked to take.
WaitFn RecordingWait(std::shared_ptr<std::vector<Duration>> waited) {
  // The vector is shared with the test, which reads both how often the step waited and for how
  // long.
  return [waited](Context, Duration d) -> netio::Task<Result<void>> {
    waited->push_back(d);
    co_return Result<void>{};
  };
}

// The clock is moved by hand, so the remaining wait can be compared exactly and no real time has
// to pass.
TEST(TlsMirrorTrafficTest, AStepLastsAtLeastItsWaitTime) {
  RunTask([]() -> netio::Task<void> {
    auto transport = std::make_shared<FakeTransport>();
    FakeClock clock;
    auto waited = std::make_shared<std::vector<Duration>>();
    WaitFn wait = RecordingWait(waited);
    TrafficStep step;
    // 100 ms, given in nanoseconds.
    step.WaitTime.BaseNanoseconds = 100'000'000;
    // The body ends after 40 ms of the fake clock: 60 ms are left to wait.
    auto run = [&](std::string alpn) {
      return runTrafficStepWithClock(Context::Background(), transport, std::move(alpn), clock.Fn(), wait, step);
    };
    // Started before the step because the step does not return until its body ends. The helper
    // advances the clock before closing the writer, so the step's second clock reading already
    // includes the 40 ms.
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [](std::shared_ptr<FakeTransport> t, FakeClock c) -> netio::Task<void> {
          while (!t->bodyWriter) co_await testing::Yield();
          *c.at += std::chrono::milliseconds(40);
          (void)co_await t->bodyWriter->Write(AsBytes(Text("page")));
          (void)t->bodyWriter->Close();
        }(transport, clock),
        boost::asio::detached);
    CO_ASSERT_TRUE(co_await run("http/1.1"));
    CO_ASSERT_EQ(waited->size(), 1u);
    EXPECT_EQ((*waited)[0], std::chrono::milliseconds(60));

    // Longer than the wait time: no wait at all.
    transport->bodyWriter = nullptr;
    // With bodyWriter cleared, this helper waits for the second request's pipe; otherwise it would
    // close the old one and the second body would stay open.
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [](std::shared_ptr<FakeTransport> t, FakeClock c) -> netio::Task<void> {
          while (!t->bodyWriter) co_await testing::Yield();
          *c.at += std::chrono::milliseconds(150);
          (void)t->bodyWriter->Close();
        }(transport, clock),
        boost::asio::detached);
    // 150 ms exceeds the 100 ms asked for, so the count stays at 1. Without the flag, "h2" still
    // reads the body in the foreground; that is how the elapsed time gets counted.
    CO_ASSERT_TRUE(co_await run("h2"));
    EXPECT_EQ(waited->size(), 1u);
  });
}

// The same flag is tried under both protocols, with the body held open, to show that only "h2"
// lets the step finish first.
TEST(TlsMirrorTrafficTest, OverHttp2TheDownloadCanBeLeftToTheBackground) {
  RunTask([]() -> netio::Task<void> {
    auto transport = std::make_shared<FakeTransport>();
    FakeClock clock;
    auto waited = std::make_shared<std::vector<Duration>>();
    WaitFn wait = RecordingWait(waited);
    TrafficStep step;
    step.WaitTime.BaseNanoseconds = 100'000'000;
    step.H2DoNotWaitForDownloadFinish = true;
    // The body never ends while the step runs, and the step still completes at once.
    CO_ASSERT_TRUE(co_await runTrafficStepWithClock(Context::Background(), transport, "h2", clock.Fn(), wait, step));
    CO_ASSERT_EQ(waited->size(), 1u);
    // The clock has not moved and no body time was counted, so the full 100 ms are requested.
    EXPECT_EQ((*waited)[0], std::chrono::milliseconds(100));
    // The background reader still drains it.
    CO_ASSERT_TRUE(co_await transport->bodyWriter->Write(AsBytes(Text("late body"))));
    (void)transport->bodyWriter->Close();

    // Over HTTP/1.1 the flag means nothing: the step waits for the body.
    auto done = std::make_shared<bool>(false);
    // Polls the number of requests because bodyWriter still points at the first request's pipe and
    // would be non-null at once.
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [](std::shared_ptr<FakeTransport> t, FakeClock c, std::shared_ptr<bool> d) -> netio::Task<void> {
          while (t->requests.size() < 2) co_await testing::Yield();
          *c.at += std::chrono::milliseconds(30);
          // Yet to be set here: the step cannot return until the body is closed on the next line.
          EXPECT_FALSE(*d);
          (void)t->bodyWriter->Close();
        }(transport, clock, done),
        boost::asio::detached);
    CO_ASSERT_TRUE(
        co_await runTrafficStepWithClock(Context::Background(), transport, "http/1.1", clock.Fn(), wait, step));
    *done = true;
    CO_ASSERT_EQ(waited->size(), 2u);
    // 30 ms of the 100 ms passed while the body was open, which leaves 70.
    EXPECT_EQ((*waited)[1], std::chrono::milliseconds(70));
  });
}

// Looks at the request handed to the transport, before either protocol has put it into its wire
// form.
TEST(TlsMirrorTrafficTest, StepsBecomeRequestsWithTheirHeadersInOrder) {
  RunTask([]() -> netio::Task<void> {
    auto transport = std::make_shared<FakeTransport>();
    TrafficStep step;
    step.Host = "[2001:db8::1]:8443";
    step.Path = "/a b?c";
    // The nameless entry disappears together with its values, an empty value is skipped in favour
    // of the list, and the two spellings of x-multi become one canonical name without being merged
    // or regrouped.
    step.Headers = {{"", "dropped", {"dropped too"}},
                    {"x-multi", "first", {"second", "third"}},
                    {"accept-language", "", {"en"}},
                    {"X-MULTI", "fourth", {}}};
    WaitFn wait = [](Context, Duration) -> netio::Task<Result<void>> { co_return Result<void>{}; };
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [](std::shared_ptr<FakeTransport> t) -> netio::Task<void> {
          while (!t->bodyWriter) co_await testing::Yield();
          (void)t->bodyWriter->Close();
        }(transport),
        boost::asio::detached);
    CO_ASSERT_TRUE(co_await runTrafficStepWithClock(
        Context::Background(), transport, "h2", [] { return Clock::now(); }, wait, step));
    CO_ASSERT_EQ(transport->requests.size(), 1u);
    const trafficRequest& r = transport->requests[0];
    // The step sets no method, and an empty one becomes GET.
    EXPECT_EQ(r.Method, "GET");
    EXPECT_EQ(r.Scheme, "https");
    // Both the port and the IPv6 brackets are gone.
    EXPECT_EQ(r.Authority, "2001:db8::1");
    EXPECT_EQ(r.Target, "/a%20b%3Fc");  // the whole text is the path
    EXPECT_TRUE(r.Body.empty());
    using H = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(r.Headers, (H{{"X-Multi", "first"},
                            {"X-Multi", "second"},
                            {"X-Multi", "third"},
                            {"Accept-Language", "en"},
                            {"X-Multi", "fourth"}}));
  });
}

// Reads one HTTP/1.1 request head off conn, byte by byte.
netio::Task<std::string> ReadHead(netio::ConnPtr conn) {
  std::string head;
  std::array<std::byte, 1> one;
  // The size test must come first: with fewer than four characters head.size() - 4 would wrap
  // around and substr would throw.
  while (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") {
    auto n = co_await conn->Read(one);
    // A closed connection yields whatever was read so far. An empty result therefore tells the
    // caller that the peer left between requests.
    if (!n || *n == 0) co_return head;
    head.push_back(char(one[0]));
  }
  co_return head;
}

// Five exchanges run on one connection, so a body framed one byte too long or too short would
// spoil the responses after it.
TEST(TlsMirrorTrafficTest, Http1RequestsAreWrittenInOrderAndBodiesFramedByTheirHead) {
  RunTask([]() -> netio::Task<void> {
    auto [client, server] = co_await zelk::testing::TcpPair();
    // The empty ALPN selects HTTP/1.1.
    auto made = co_await newTrafficHTTPTransport(Context::Background(), client, "");
    CO_ASSERT_TRUE(made);
    auto transport = *made;

    trafficRequest req{"GET", "https", "example.test", "/first", {{"Accept", "*/*"}}, ""};
    auto answered = std::make_shared<std::vector<std::string>>();
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [](netio::ConnPtr s, std::shared_ptr<std::vector<std::string>> heads) -> netio::Task<void> {
          heads->push_back(co_await ReadHead(s));
          // A sized body, then the next response right behind it in the same write.
          (void)co_await s->Write(
              AsBytes(Text("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
                           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n")));
          // The reply to this request has already been sent with the first one, so its head is
          // only recorded. The next head read is the one answered with the 204.
          heads->push_back(co_await ReadHead(s));
          heads->push_back(co_await ReadHead(s));
          (void)co_await s->Write(AsBytes(Text("HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n")));
          heads->push_back(co_await ReadHead(s));
          (void)co_await s->Write(AsBytes(Text("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")));
          heads->push_back(co_await ReadHead(s));
          (void)co_await s->Write(AsBytes(Text("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")));
        }(server, answered),
        boost::asio::detached);

    auto readBody = [](trafficResponse resp) -> netio::Task<std::string> {
      std::string out;
      std::array<std::byte, 64> buf;
      for (;;) {
        auto n = co_await resp.Body->Read(buf);
        // Any error ends the loop, so a broken body shows up as missing text in the comparison,
        // not as an error of its own.
        if (!n) break;
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      (void)resp.Body->Close();
      co_return out;
    };
    auto first = co_await transport->RoundTrip(Context::Background(), req);
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(first->Status, 200);
    // Stopping at exactly five bytes leaves the chunked response, which arrived in the same write,
    // in the transport's buffer for the next call.
    EXPECT_EQ(co_await readBody(*first), "hello");
    req.Target = "/second";
    // A User-Agent among the headers replaces the default; clearing the headers further down
    // brings the default back.
    req.Headers = {{"User-Agent", "custom/1"}};
    auto second = co_await transport->RoundTrip(Context::Background(), req);
    CO_ASSERT_TRUE(second);
    EXPECT_EQ(co_await readBody(*second), "abc");
    // A 204 and a HEAD carry no body whatever their Content-Length says.
    req.Target = "/third";
    req.Headers.clear();
    auto third = co_await transport->RoundTrip(Context::Background(), req);
    CO_ASSERT_TRUE(third);
    EXPECT_EQ(third->Status, 204);
    EXPECT_EQ(co_await readBody(*third), "");
    req.Method = "HEAD";
    auto fourth = co_await transport->RoundTrip(Context::Background(), req);
    CO_ASSERT_TRUE(fourth);
    EXPECT_EQ(co_await readBody(*fourth), "");
    req.Method = "GET";
    auto fifth = co_await transport->RoundTrip(Context::Background(), req);
    CO_ASSERT_TRUE(fifth);
    // Reading "ok" proves that neither the 9 bytes announced by the 204 nor the 1000 announced for
    // the HEAD were expected on the wire.
    EXPECT_EQ(co_await readBody(*fifth), "ok");

    CO_ASSERT_EQ(answered->size(), 5u);
    // The default user agent follows the request's own headers, so in the first head it stands
    // after Accept.
    const std::string ua = std::string("User-Agent: ") + std::string(kTrafficUserAgent) + "\r\n";
    EXPECT_EQ((*answered)[0], "GET /first HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n" + ua + "\r\n");
    EXPECT_EQ((*answered)[1], "GET /second HTTP/1.1\r\nHost: example.test\r\nUser-Agent: custom/1\r\n\r\n");
    EXPECT_EQ((*answered)[3], "HEAD /third HTTP/1.1\r\nHost: example.test\r\n" + ua + "\r\n");

    // The line break would smuggle in a header line; the request is refused before anything is
    // written.
    req.Target = "/bad\r\nX: y";
    auto bad = co_await transport->RoundTrip(Context::Background(), req);
    CO_ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "net/http: invalid request line");
    (void)client->Close();
    (void)server->Close();

    // The ALPN is judged without touching the connection, so the already closed client does not
    // matter here.
    auto unknown = co_await newTrafficHTTPTransport(Context::Background(), client, "spdy/3");
    CO_ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().Message(), "tlsmirror: unknown carrier ALPN \"spdy/3\"");
  });
}

// A scripted HTTP/1.1 server that answers each request with an empty body, remembers the
// request lines and notes when its client closed the connection.
struct EmptyAnswers {
  std::vector<std::string> heads;
  bool ended = false;

  // Takes the record by shared pointer, so the detached loop can go on writing to it after the
  // test block has dropped its own reference.
  static netio::Task<void> Serve(netio::ConnPtr s, std::shared_ptr<EmptyAnswers> self) {
    for (;;) {
      std::string head = co_await ReadHead(s);
      // ReadHead returns an empty string when the client closes between requests, which ends the
      // loop and sets ended.
      if (head.empty()) break;
      self->heads.push_back(head.substr(0, head.find("\r\n")));
      if (!co_await s->Write(AsBytes(Text("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")))) break;
    }
    self->ended = true;
  }
  static netio::Task<std::shared_ptr<EmptyAnswers>> Start(netio::ConnPtr s) {
    auto self = std::make_shared<EmptyAnswers>();
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, Serve(s, self), boost::asio::detached);
    co_return self;
  }
  // True once the client has closed (5 s at most).
  netio::Task<bool> ClientClosed() const {
    // Serve notices the close in its own coroutine, so the flag has to be polled with sleeps that
    // let it run.
    for (int i = 0; i < 500 && !ended; ++i) co_await testing::Sleep(std::chrono::milliseconds(10));
    co_return ended;
  }
};

// True if the read fails. A byte sent by the client, such as the start of a request, makes it
// false, so this also shows that nothing was sent.
netio::Task<bool> CarrierClosed(netio::ConnPtr server) {
  std::array<std::byte, 1> one;
  auto n = co_await server->Read(one);
  co_return !n;
}

// Other fields keep their defaults: with no candidates for a next step, the runner moves on to the
// following index.
TrafficStep Fetch(std::string path) {
  TrafficStep s;
  s.Host = "example.test";
  s.Path = std::move(path);
  return s;
}

// Each block uses a fresh connection and ends the run in a different way, then checks which
// requests went out and whether the carrier was closed.
TEST(TlsMirrorTrafficTest, TheRunnerEndsAtTheScriptEdgeARecallOrAFailedChoice) {
  RunTask([]() -> netio::Task<void> {
    // Runs off the end after marking itself ready: the carrier is closed.
    {
      auto [client, server] = co_await zelk::testing::TcpPair();
      auto site = co_await EmptyAnswers::Start(server);
      TrafficGenerator g;
      g.Steps = {Fetch("/a"), Fetch("/b")};
      g.Steps[0].ConnectionReady = true;
      // Both steps are marked, yet the callback must run once.
      g.Steps[1].ConnectionReady = true;
      int ready = 0;
      co_await runTrafficGenerator(
          Context::Background(), client, g, "http/1.1", [&ready] { ++ready; }, notify::Signal::Make());
      EXPECT_EQ(ready, 1);
      EXPECT_EQ(site->heads, (std::vector<std::string>{"GET /a HTTP/1.1", "GET /b HTTP/1.1"}));
      EXPECT_TRUE(co_await site->ClientClosed());
      (void)server->Close();
    }
    // A jump outside the script closes the carrier on the next turn.
    {
      auto [client, server] = co_await zelk::testing::TcpPair();
      auto site = co_await EmptyAnswers::Start(server);
      TrafficGenerator g;
      g.Steps = {Fetch("/loop"), Fetch("/never")};
      g.Steps[0].NextStep = {{1, 0}};  // itself, until the recall
      g.Steps[0].ConnectionRecallExit = true;
      auto recall = notify::Signal::Make();
      // The callback closes recall during the first step, before that step's recall check, so the
      // loop ends after one request instead of repeating.
      g.Steps[0].ConnectionReady = true;
      co_await runTrafficGenerator(
          Context::Background(), client, g, "", [recall] { recall->Close(); }, recall);
      EXPECT_EQ(site->heads, (std::vector<std::string>{"GET /loop HTTP/1.1"}));
      EXPECT_TRUE(co_await site->ClientClosed());
      (void)server->Close();
    }
    {
      auto [client, server] = co_await zelk::testing::TcpPair();
      auto site = co_await EmptyAnswers::Start(server);
      TrafficGenerator g;
      g.Steps = {Fetch("/a"), Fetch("/never")};
      // The only candidate jumps to -1, which the range check at the top of the next turn rejects
      // before another request is sent.
      g.Steps[0].NextStep = {{1, -1}};
      co_await runTrafficGenerator(Context::Background(), client, g, "", nullptr, notify::Signal::Make());
      EXPECT_EQ(site->heads.size(), 1u);
      EXPECT_TRUE(co_await site->ClientClosed());
      (void)server->Close();
    }
    // A weight total of zero ends the run quietly and leaves the carrier open.
    {
      auto [client, server] = co_await zelk::testing::TcpPair();
      auto site = co_await EmptyAnswers::Start(server);
      TrafficGenerator g;
      g.Steps = {Fetch("/a"), Fetch("/never")};
      g.Steps[0].NextStep = {{0, 1}};
      co_await runTrafficGenerator(Context::Background(), client, g, "", nullptr, notify::Signal::Make());
      EXPECT_EQ(site->heads.size(), 1u);
      // Written straight to the connection, past the transport, to show that the runner left it
      // usable.
      CO_ASSERT_TRUE(co_await client->Write(AsBytes(Text("GET /still-open HTTP/1.1\r\n\r\n"))));
      // The length of the server's fixed reply: 17 bytes of status line, 19 of Content-Length and
      // 2 for the blank line.
      std::array<std::byte, 38> reply;
      CO_ASSERT_TRUE(co_await netio::ReadFull(*client, reply));
      EXPECT_EQ(site->heads.size(), 2u);
      (void)client->Close();
      (void)server->Close();
    }
    // An unknown ALPN closes the carrier without a request.
    {
      auto [client, server] = co_await zelk::testing::TcpPair();
      TrafficGenerator g;
      g.Steps = {Fetch("/a")};
      // Building the transport fails on "h3" before the script starts, so step "/a" is not
      // requested.
      co_await runTrafficGenerator(Context::Background(), client, g, "h3", nullptr, notify::Signal::Make());
      EXPECT_TRUE(co_await CarrierClosed(server));
      (void)server->Close();
    }
  });
}

TEST(TlsMirrorTrafficTest, WithoutStepsTheRunnerDrainsTheCarrierUntilItEnds) {
  RunTask([]() -> netio::Task<void> {
    auto [client, server] = co_await zelk::testing::TcpPair();
    auto ended = std::make_shared<bool>(false);
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [](netio::ConnPtr c, std::shared_ptr<bool> e) -> netio::Task<void> {
          // The generator is present but has no steps. In that case the ALPN is not consulted and
          // no HTTP/2 session is started on the carrier.
          co_await runTrafficGenerator(Context::Background(), c, TrafficGenerator{}, "h2", nullptr,
                                       notify::Signal::Make());
          *e = true;
        }(client, ended),
        boost::asio::detached);
    // 200 KB are read and dropped (the writes would stall otherwise), then the end.
    const Bytes chunk(50000, 0x42);
    for (int i = 0; i < 4; ++i) CO_ASSERT_TRUE(co_await server->Write(AsBytes(chunk)));
    // All the data has been written, yet the runner must still be reading, because only the end of
    // the connection stops it.
    EXPECT_FALSE(*ended);
    (void)server->Close();
    while (!*ended) co_await testing::Yield();
    (void)client->Close();
  });
}

// Uses the real clock: first a wait that runs its full time, then a long one cut short by
// cancellation.
TEST(TlsMirrorTrafficTest, TheWaitEndsWithTheContext) {
  RunTask([]() -> netio::Task<void> {
    const auto start = Clock::now();
    CO_ASSERT_TRUE(co_await waitTrafficStep(Context::Background(), std::chrono::milliseconds(30)));
    // One millisecond of slack is allowed below the 30 ms requested.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(29));
    auto [ctx, cancelNow] = WithCancel(Context::Background());
    auto cancel = std::make_shared<CancelFunc>(std::move(cancelNow));
    auto timer = AfterFunc(std::chrono::milliseconds(20), [cancel] { (*cancel)(); });
    auto r = co_await waitTrafficStep(ctx, std::chrono::seconds(30));
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "context canceled");
    // Measured from before the first wait. Staying under 5 s shows that the 30 s wait was ended by
    // the cancellation at 20 ms.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  });
}

}  // namespace
}  // namespace zelk::tlsmirror
