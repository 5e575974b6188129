// Reading the server's push messages after a renegotiation, over a scripted TLS stream whose
// chunks arrive at set times and whose reads honour the deadlines the reader sets.
#include "kernel/transport/openvpn/push_read.h"

#include <deque>

#include <gtest/gtest.h>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::transport::openvpn {
namespace {

using namespace std::chrono_literals;
using testing::RunTask;

// Plays back chunks in real time: a read sleeps until the front chunk is due or the read deadline
// passes, whichever comes first. The deadlines list records calls to SetDeadline, so the short
// read windows and the final clearing don't appear in it.
class TimedConn final : public ControlMessageConn {
 public:
  struct Chunk {
    Duration at;  // after the conn was made
    std::string bytes;
  };
  explicit TimedConn(std::vector<Chunk> chunks) : start_(Clock::now()), chunks_(chunks.begin(), chunks.end()) {}
  Task<Result<Bytes>> Read(Context) override {
    ++reads;
    // A chunk due exactly at the deadline is still delivered, and with no deadline set the read
    // waits for it however long it takes.
    const bool due =
        !chunks_.empty() && (read_deadline_ == TimePoint{} || start_ + chunks_.front().at <= read_deadline_);
    // With no chunk left and no deadline there is nothing to wait for, so the read fails instead
    // of sleeping on an unset time point.
    if (!due && read_deadline_ == TimePoint{}) co_return Fail(Error("nothing more scripted"));
    co_await Sleep(due ? start_ + chunks_.front().at : read_deadline_);
    // The reader has to recognise this as a timeout; otherwise the tests that run out of chunks
    // would get an error instead of a result.
    if (!due) co_return Fail(ErrDeadlineExceeded());
    Bytes b(chunks_.front().bytes.begin(), chunks_.front().bytes.end());
    chunks_.pop_front();
    co_return b;
  }
  void SetDeadline(TimePoint t) override {
    // Covers reads too, until a later SetReadDeadline replaces it.
    read_deadline_ = t;
    deadlines.push_back(t);
  }
  void SetReadDeadline(TimePoint t) override { read_deadline_ = t; }

  int reads = 0;
  std::vector<TimePoint> deadlines;  // of SetDeadline
  TimePoint read_deadline_{};

 private:
  static Task<void> Sleep(TimePoint until) {
    auto w = notify::Waker::Make();
    auto t = AfterFuncAt(until, [w] { w->Wake(0); });
    (void)co_await w->Wait();
  }
  const TimePoint start_;
  std::deque<Chunk> chunks_;
};

// The terminator is added as a string of length one, because appending the literal "\0" would add
// nothing.
std::string M(std::string_view text) { return std::string(text) + std::string(1, '\0'); }

struct Outcome {
  Result<TokenPushRead> read;
  Duration took;
};

// The lambda captures by reference, which holds because RunTask hands back the finished result
// before this function returns.
Outcome Read(TimedConn& conn, std::string buffered, std::array<TimePoint, 3> times) {
  const auto start = Clock::now();
  auto r = RunTask([&]() -> Task<Result<TokenPushRead>> {
    co_return co_await readTokenPushReply(Context(), conn, Bytes(buffered.begin(), buffered.end()), times);
  });
  return {std::move(r), Clock::now() - start};
}

// The timeout of the first 300 ms window ends the read at once, since no continuation is pending.
TEST(OpenVPNPushRead, NothingSentEndsAfterOneShortRead) {
  TimedConn conn({});
  auto [r, took] = Read(conn, "", {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->reply);
  EXPECT_EQ(conn.reads, 1);
  EXPECT_GE(took, 300ms);
  EXPECT_EQ(conn.read_deadline_, TimePoint{});  // cleared on the way out
}

TEST(OpenVPNPushRead, AReplyTheServerSendsIsTakenWithTheRestLeftOver) {
  // The chunk falls inside the first window. INFO matches no known message and is dropped, while
  // "PUSH_" has no terminator and must come back as the rest.
  TimedConn conn({{50ms, M("INFO,hello") + M("PUSH_REPLY,auth-token tok,peer-id 7") + "PUSH_"}});
  auto [r, took] = Read(conn, "", {});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->reply);
  EXPECT_EQ(r->reply->AuthTokenPass, "tok");
  EXPECT_EQ(r->reply->PeerID, 7u);
  EXPECT_EQ(std::string(r->rest.begin(), r->rest.end()), "PUSH_");
}

// The first part comes in the buffered bytes; the reader waits past its two short reads for
// the last part, and merges both in order.
TEST(OpenVPNPushRead, AContinuedReplyIsReadUntilItsLastPart) {
  // The windows end near 300, 600 and 900 ms, so a chunk at 700 ms is met by the third read at the
  // earliest.
  TimedConn conn({{700ms, M("PUSH_REPLY,route 10.2.0.0 255.255.0.0,push-continuation 1")}});
  auto [r, took] = Read(conn, M("PUSH_REPLY,route 10.1.0.0 255.255.0.0,push-continuation 2"), {});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->reply);
  ASSERT_EQ(r->reply->Routes.size(), 2u);
  EXPECT_EQ(r->reply->Routes[0].String(), "10.1.0.0/16");
  EXPECT_EQ(r->reply->Routes[1].String(), "10.2.0.0/16");
  EXPECT_GE(conn.reads, 3);
  ASSERT_FALSE(conn.deadlines.empty());  // the continuation's 30 s
  // No fallback was passed, so the reader picks its own wait; 20 s leaves ample room for the time
  // the test has already spent.
  EXPECT_GT(conn.deadlines.front(), Clock::now() + 20s);
}

// A missing last part: the partial reply comes back without error at the fallback deadline,
// or sooner at an AUTH_PENDING deadline (anchored at the given time).
TEST(OpenVPNPushRead, ContinuationWaitsEndAtTheEarlierDeadline) {
  const std::string first = M("PUSH_REPLY,route 10.1.0.0 255.255.0.0,push-continuation 2");
  struct Case {
    std::string name, buffered;
    Duration fallback;
    Duration atLeast, below;
    bool pending;
  };
  // The first case stops at its 800 ms fallback. In the second the notice ends 1 s after the
  // anchor, which is earlier than the 30 s fallback, so the read stops after about 1 s.
  const Case cases[] = {
      {"fallback", first, 800ms, 800ms, 10s, false},
      {"auth-pending", first + M("AUTH_PENDING,timeout 1"), 30s, 900ms, 10s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimedConn conn({});
    const auto now = Clock::now();
    auto [r, took] = Read(conn, c.buffered, {TimePoint{}, now, now + c.fallback});
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(r->reply);
    EXPECT_EQ(r->reply->PushContinuation, 2);
    EXPECT_EQ(r->reply->CarriesAuthPending(), c.pending);
    // Exact equality works because the anchor is passed in and not taken from the clock inside the
    // reader.
    if (c.pending) EXPECT_EQ(r->reply->authPendingUntil, now + 1s);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
  }
}

TEST(OpenVPNPushRead, FatalMessagesFailTheRead) {
  const std::pair<std::string, std::string> cases[] = {
      {M("AUTH_FAILED,token expired"), "openvpn authentication failed: AUTH_FAILED,token expired"},
      {M("RESTART,bye"), "openvpn server terminated the control session: RESTART,bye"},
  };
  for (const auto& [sent, want] : cases) {
    TimedConn conn({{20ms, sent}});
    auto [r, took] = Read(conn, "", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), want);
    TimedConn buffered({});
    // The same message in the buffered bytes has to fail before the stream is touched, hence zero
    // reads.
    EXPECT_EQ(Read(buffered, sent, {}).read.error().Message(), want);
    EXPECT_EQ(buffered.reads, 0);
  }
}

}  // namespace
}  // namespace zelk::transport::openvpn
