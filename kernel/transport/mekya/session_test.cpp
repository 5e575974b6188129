// A client session against a recording round tripper: the session header, batching under
// max-request-size, polling without traffic, and datagrams of the responses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/mekya/bundle.h"
#include "kernel/transport/mekya/session.h"

namespace zelk::mekya {
namespace {

using namespace std::chrono_literals;

std::span<const std::byte> Raw(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

struct Sent {
  std::string id, body;
};

// Keeps every request; the first reply carries `firstReply` as its body, the rest are empty.
class Recorder final : public xhttp::RoundTripper {
 public:
  explicit Recorder(std::string firstReply = {}) : first_reply_(std::move(firstReply)) {}
  netio::Task<Result<xhttp::Response>> RoundTrip(httputils::RequestContext, xhttp::Request req) override {
    sent.push_back({xhttp::HeaderGet(req.Headers, "X-Session-ID"), req.Body.value_or("")});
    xhttp::Response resp;
    resp.Status = 200;
    std::deque<std::string> chunks;
    if (sent.size() == 1 && !first_reply_.empty()) chunks.push_back(first_reply_);
    resp.Body = std::make_shared<net::testconn::ScriptConn>(std::move(chunks));
    co_return resp;
  }
  std::vector<Sent> sent;

 private:
  std::string first_reply_;
};

Config Timing(int polling, int delay, int maxRequest = 0) {
  Config cfg;
  cfg.PollingIntervalInitial = polling;
  cfg.MaxWriteDelay = delay;
  cfg.MaxRequestSize = maxRequest;
  return cfg;
}

xhttp::URL Target() { return *xhttp::ParseURL("https://example.test/p"); }

TEST(MekyaSession, OneIdPerSessionAndPollsWhenIdle) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto rt = std::make_shared<Recorder>();
    const auto start = std::chrono::steady_clock::now();
    auto one = requestClientSession::New(Context(), rt, Target(), Timing(20, 5), NewStrandOf(ex));
    auto two = requestClientSession::New(Context(), rt, Target(), Timing(20, 5), NewStrandOf(ex));
    const auto ofOne = [&] {
      return size_t(std::ranges::count_if(rt->sent, [&](const Sent& s) { return s.id == one->IDText(); }));
    };
    // Waits for three polls rather than for a fixed time: a loaded machine may be late, never early.
    for (int i = 0; i < 1000 && ofOne() < 3; ++i) co_await net::testconn::Sleep(10ms);
    (void)one->Close();
    (void)two->Close();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(one->IDText().size(), 22u);
    EXPECT_NE(one->IDText(), two->IDText());
    for (const auto& s : rt->sent) {
      EXPECT_TRUE(s.id == one->IDText() || s.id == two->IDText());
      EXPECT_TRUE(s.body.empty());
    }
    EXPECT_GE(ofOne(), 3u);
    // An idle session polls once per 20 ms interval at most.
    EXPECT_LE(ofOne(), size_t(elapsed / 20ms) + 1);
  });
}

TEST(MekyaSession, RequestSizeLimitCarriesTheRestOver) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto rt = std::make_shared<Recorder>();
    auto s = requestClientSession::New(Context(), rt, Target(), Timing(30, 20, 1000), NewStrandOf(ex));
    const std::string d(600, 'd');
    for (int i = 0; i < 3; ++i) CO_ASSERT_TRUE(co_await s->Write(Raw(d)));
    for (int i = 0; i < 100; ++i) {
      size_t carried = 0;
      for (const auto& r : rt->sent) carried += r.body.size() / 602;
      if (carried >= 3) break;
      co_await net::testconn::Sleep(5ms);
    }
    (void)s->Close();
    size_t datagrams = 0;
    for (const auto& r : rt->sent) {
      EXPECT_TRUE(r.body.size() == 0 || r.body.size() == 602) << r.body.size();
      datagrams += r.body.size() / 602;
    }
    EXPECT_EQ(datagrams, 3u);
    // A datagram that exceeds the limit on its own still goes, alone.
    auto big = requestClientSession::New(Context(), rt, Target(), Timing(30, 5, 100), NewStrandOf(ex));
    rt->sent.clear();
    CO_ASSERT_TRUE(co_await big->Write(Raw(d)));
    for (int i = 0; i < 100 && rt->sent.empty(); ++i) co_await net::testconn::Sleep(5ms);
    (void)big->Close();
    CO_ASSERT_FALSE(rt->sent.empty());
    EXPECT_EQ(rt->sent.front().body.size(), 602u);
  });
}

TEST(MekyaSession, ReadsDatagramsOfTheReplies) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::string reply;
    (void)AppendBundle(reply, Raw(std::string(1200, 'a')));
    (void)AppendBundle(reply, Raw("bbbbb"));
    reply += std::string(
        "\x00\x09"
        "cut",
        5);  // ends inside a bundle: the round trip ends there
    auto rt = std::make_shared<Recorder>(reply);
    auto s = requestClientSession::New(Context(), rt, Target(), Timing(20, 5), NewStrandOf(ex));
    std::array<std::byte, 100> small;
    auto first = co_await s->Read(small);
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(*first, 100u);  // the rest of that datagram is gone
    std::vector<std::byte> buf(2000);
    auto second = co_await s->Read(buf);
    CO_ASSERT_TRUE(second);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *second), "bbbbb");
    CO_ASSERT_TRUE(s->SetReadDeadline(Clock::now() + 30ms));
    auto none = co_await s->Read(buf);
    CO_ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), "i/o timeout");
    (void)s->Close();
    auto closed = co_await s->Read(buf);
    CO_ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().Message(), "context canceled");
    auto write = co_await s->Write(Raw("x"));
    CO_ASSERT_FALSE(write);
    EXPECT_EQ(write.error().Message(), "context canceled");
  });
}

// Answers no request until released, then answers each with an empty body.
class Holder final : public xhttp::RoundTripper {
 public:
  netio::Task<Result<xhttp::Response>> RoundTrip(httputils::RequestContext, xhttp::Request) override {
    ++started;
    while (!released) co_await net::testconn::Sleep(2ms);
    xhttp::Response resp;
    resp.Status = 200;
    resp.Body = std::make_shared<net::testconn::ScriptConn>(std::deque<std::string>{});
    co_return resp;
  }
  size_t started = 0;  // on the test's one thread
  bool released = false;
};

// A server that falls behind gets no more requests than the session's bound of unanswered
// ones; once it answers, polling goes on.
TEST(MekyaSession, UnansweredRequestsAreBounded) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto rt = std::make_shared<Holder>();
    auto s = requestClientSession::New(Context(), rt, Target(), Timing(10, 5), NewStrandOf(ex));
    for (int i = 0; i < 2000 && rt->started < kMaxUnansweredRequests; ++i) co_await net::testconn::Sleep(5ms);
    EXPECT_EQ(rt->started, kMaxUnansweredRequests);
    co_await net::testconn::Sleep(200ms);  // twenty polling intervals
    EXPECT_EQ(rt->started, kMaxUnansweredRequests);
    rt->released = true;
    for (int i = 0; i < 2000 && rt->started <= kMaxUnansweredRequests; ++i) co_await net::testconn::Sleep(5ms);
    EXPECT_GT(rt->started, kMaxUnansweredRequests);
    (void)s->Close();
  });
}

}  // namespace
}  // namespace zelk::mekya
