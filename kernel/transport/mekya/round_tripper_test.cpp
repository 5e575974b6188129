// The round tripper's protocol learning against our server: an HTTP/1.1-only origin is learnt
// on the first request, an HTTP/2 origin keeps one connection; the pool's turns, schemes and
// closing.
#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/mekya/test_support.h"

namespace zelk::mekya {
namespace {

using namespace std::chrono_literals;

xhttp::Request Post(uint16_t port, std::string scheme = "https") {
  xhttp::Request req;
  req.Method = "POST";
  req.Url.Scheme = std::move(scheme);
  // The port goes into Host because roundTripAddr takes the origin from there.
  req.Url.Host = "example.test:" + std::to_string(port);
  req.Url.Path = "/";
  req.Body = std::string();
  return req;
}

// Sends one request and reads its (empty) reply body to the end; the status.
netio::Task<Result<int>> Exchange(xhttp::RoundTripper& rt, xhttp::Request req) {
  auto resp = co_await rt.RoundTrip(httputils::RequestContext{}, std::move(req));
  if (!resp) co_return Fail(resp.error());
  std::array<std::byte, 256> scratch;
  // Any failed read ends the loop, so the end of the body and a read error look the same here, and
  // the caller learns only the status.
  while (co_await resp->Body->Read(scratch)) {
  }
  (void)resp->Body->Close();
  co_return resp->Status;
}

TEST(MekyaRoundTripper, LearnsTheOriginsProtocol) {
  struct Case {
    const char* name;
    std::vector<std::string> serverALPN;
    int dialsAfterFirst, dialsAfterSecond;
  };
  // HTTP/1.1: one connection per request, and the first request's dial under HTTP/2 that
  // taught the protocol. HTTP/2: one connection for both.
  const Case cases[] = {{"http/1.1 only", {"http/1.1"}, 2, 3}, {"h2", {"h2", "http/1.1"}, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto srv = co_await testing::StartServer(Config{}, c.serverALPN, false);
      CO_ASSERT_TRUE(srv);
      auto dials = std::make_shared<std::atomic<int>>(0);
      // Pool size 1 gives a single HTTP/2 transport. With a larger pool the second request would
      // go to another member, which dials a connection of its own, and the "h2" case would no
      // longer count 1.
      auto rt = newRoundTripper(testing::DialTo(srv->Addr(), {"h2", "http/1.1"}, dials), 1);
      // Must be spelled exactly as roundTripAddr spells it, since shouldConnectWithH1 looks the
      // string up as a key and answers false for an unknown one.
      const std::string origin = "example.test:" + std::to_string(srv->Addr().port);
      auto first = co_await Exchange(*rt, Post(srv->Addr().port));
      if (!first) ADD_FAILURE() << first.error().Message();
      CO_ASSERT_TRUE(first);
      EXPECT_EQ(*first, 200);
      EXPECT_EQ(dials->load(), c.dialsAfterFirst);
      // The case with a single ALPN entry is the HTTP/1.1 one, so only there is the origin
      // expected to be marked.
      EXPECT_EQ(rt->shouldConnectWithH1(origin), c.serverALPN.size() == 1);
      auto second = co_await Exchange(*rt, Post(srv->Addr().port));
      CO_ASSERT_TRUE(second);
      EXPECT_EQ(dials->load(), c.dialsAfterSecond);
      EXPECT_TRUE(rt->Close());
      srv->Close();
    });
  }
}

TEST(MekyaRoundTripper, RefusesOtherSchemesAndWorksNoMoreWhenClosed) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    auto dials = std::make_shared<std::atomic<int>>(0);
    // Nothing has to listen at this address: every call below is expected to fail before dial_
    // runs, which the counter staying at 0 proves.
    auto rt = newRoundTripper(testing::DialTo(*netio::ParseAddrPort("tcp", "127.0.0.1:9"), {}, dials), 1);
    auto http = co_await rt->RoundTrip({}, Post(443, "http"));
    CO_ASSERT_FALSE(http);
    EXPECT_EQ(http.error().Message(), "mekya: unsupported url scheme \"http\"");
    EXPECT_EQ(dials->load(), 0);

    EXPECT_TRUE(rt->Close());
    // Called directly because RoundTrip has a closed check of its own and would return before
    // reaching the one in the dial.
    auto dial = co_await rt->dialTLSWithExpectedALPN(Context(), "example.test:443", true);
    CO_ASSERT_FALSE(dial);
    EXPECT_EQ(dial.error().Message(), "use of closed network connection");
    auto after = co_await rt->RoundTrip({}, Post(443));
    CO_ASSERT_FALSE(after);
    EXPECT_EQ(after.error().Message(), "use of closed network connection");
    EXPECT_EQ(dials->load(), 0);
  });
}

// Answers with its own number.
class Numbered final : public xhttp::RoundTripper {
 public:
  // Keeps a reference to calls, so the vector has to outlive the pool members that write to it.
  Numbered(int n, std::vector<int>& calls) : n_(n), calls_(calls) {}
  netio::Task<Result<xhttp::Response>> RoundTrip(httputils::RequestContext, xhttp::Request) override {
    calls_.push_back(n_);
    // Failing spares building a response; the call is already recorded, and the test looks only at
    // the order.
    co_return Fail(Error("numbered"));
  }

 private:
  int n_;
  std::vector<int>& calls_;
};

TEST(MekyaRoundTripper, PoolTakesTurns) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    std::vector<int> calls;
    roundTripperPool pool({std::make_shared<Numbered>(0, calls), std::make_shared<Numbered>(1, calls),
                           std::make_shared<Numbered>(2, calls)});
    // One call more than there are members, so the turn is seen to wrap from 2 back to 0.
    for (int i = 0; i < 4; ++i) (void)co_await pool.RoundTrip({}, xhttp::Request{});
    EXPECT_EQ(calls, (std::vector<int>{0, 1, 2, 0}));
  });
}

TEST(MekyaRoundTripper, RetryErrorIsRecognisedWhenWrapped) {
  EXPECT_TRUE(IsRetryALPN(ErrRetryALPN()));
  // The wrapped message has a prefix and no longer equals the retry text, so this passes only
  // through the search of the causes.
  EXPECT_TRUE(IsRetryALPN(Errorf("dial: {}", ErrRetryALPN())));
  // This is the error RoundTrip gives up with. It is the beginning of the retry message, so
  // matching by prefix would wrongly take it for one.
  EXPECT_FALSE(IsRetryALPN(Error("mekya: incorrect ALPN negotiated")));
}

}  // namespace
}  // namespace zelk::mekya
