// AnyTLS sessions over a loopback TCP pair and over recorded writes: padded first writes,
// settings and scheme updates, streams in both directions, heartbeats, closing, and the pool's
// reuse of idle sessions.
#include "kernel/transport/anytls/session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/deadline/deadline.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/net/wrapped.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/anytls/client.h"
#include "kernel/transport/anytls/frame.h"

namespace zelk::anytls {
namespace {

using net::testconn::AsString;

// The span borrows the caller's characters, so the string behind it has to live until the awaited
// write has finished.
std::span<const std::byte> B(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Sessions share this holder rather than a fixed scheme, so a scheme stored later is seen through
// the same pointer; the reuse test relies on that to observe the server's update.
PaddingRefPtr RefOf(std::string_view scheme) {
  auto r = std::make_shared<PaddingRef>();
  r->Store(NewPaddingFactory(scheme));
  return r;
}

// The length field is 16 bits wide, so a payload has to stay within 65535 bytes: 65536 would be
// announced as 0 and its bytes would be parsed as further frames.
std::string Frame(uint8_t cmd, uint32_t sid, std::string_view payload = {}) {
  std::vector<std::byte> b;
  AppendHeader(b, cmd, sid, uint16_t(payload.size()));
  return AsString(b) + std::string(payload);
}

// A header whose length field names bytes that do not follow.
std::string HeaderOnly(uint8_t cmd, uint16_t length) {
  std::vector<std::byte> b;
  AppendHeader(b, cmd, 0, length);
  return AsString(b);
}

// Records each write; reads wait on a pipe until the connection is closed.
class RecordingConn final : public net::WrappedConn {
 public:
  RecordingConn() : WrappedConn(deadline::Pipe().first) {}
  std::vector<std::string> writes;
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return conn_->Read(p); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    // One entry per carrier write, reported as fully written, so tests can check how a packet was
    // split as well as its bytes.
    writes.push_back(AsString(p));
    co_return p.size();
  }
};

// One decoded frame. The payload is a copy, so it outlives the bytes it was parsed from.
struct ParsedFrame {
  uint8_t cmd;
  uint32_t sid;
  std::string payload;
};
// The frames of a byte string; the payload-less commands keep their length field unread.
std::vector<ParsedFrame> Frames(std::string_view s) {
  std::vector<ParsedFrame> out;
  // Stops once fewer bytes than a header remain, so a trailing fragment is dropped without a
  // frame.
  while (s.size() >= kHeaderSize) {
    RawHeader h;
    std::memcpy(h.b.data(), s.data(), kHeaderSize);
    s.remove_prefix(kHeaderSize);
    const size_t n = HasPayload(h.Cmd()) ? h.Length() : 0;
    out.push_back({h.Cmd(), h.StreamID(), std::string(s.substr(0, n))});
    // A frame cut short keeps the bytes it has: substr clamps by itself, but remove_prefix past
    // the end is undefined, hence the min.
    s.remove_prefix(std::min(n, s.size()));
  }
  return out;
}

// Writes back what it reads until a read or write fails, then closes its side. Taking the stream
// by value keeps it alive for as long as the coroutine runs.
netio::Task<void> Echo(StreamPtr s) {
  // Larger than the 65535 bytes one frame can carry.
  std::array<std::byte, 70000> buf;
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    if (!co_await s->Write(std::span(buf).first(*n))) break;
  }
  (void)s->Close();
}

// Waits for exactly n bytes, however the frames split them. A failed read yields a text that
// matches none of the expected data, so the caller's comparison fails with a readable reason.
netio::Task<std::string> ReadN(netio::Conn& c, size_t n) {
  std::string out(n, '\0');
  if (!co_await netio::ReadFull(c, std::as_writable_bytes(std::span(out)))) co_return "read failed";
  co_return out;
}

TEST(AnyTLSSession, TheFirstWriteHoldsSettingsOpeningAndDataPaddedToTheDrawnSize) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    auto carrier = std::make_shared<RecordingConn>();
    // Both ranges have equal bounds, so the drawn sizes are fixed and the writes can be checked to
    // the byte.
    auto session = Session::NewClient(carrier, RefOf("stop=3\n1=300-300\n2=50-50"), "meta",
                                      co_await boost::asio::this_coro::executor);
    co_await session->Run();
    EXPECT_TRUE(carrier->writes.empty());  // held back
    auto stream = co_await session->OpenStream();
    // The plain ASSERT macros leave with a return statement, which a coroutine may not contain;
    // the CO_ variants take their place inside tasks.
    CO_ASSERT_TRUE(stream);
    const std::string data(40, 'd');
    CO_ASSERT_TRUE(co_await (*stream)->Write(B(data)));
    CO_ASSERT_EQ(carrier->writes.size(), 1u);
    EXPECT_EQ(carrier->writes[0].size(), 300u);
    auto frames = Frames(carrier->writes[0]);
    CO_ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].cmd, kClientSettings);
    const auto settings = StringMapFromBytes(frames[0].payload);
    EXPECT_EQ(settings.at("v"), "2");
    EXPECT_EQ(settings.at("client"), "meta");
    EXPECT_EQ(settings.at("padding-md5"), Md5Hex("stop=3\n1=300-300\n2=50-50"));
    EXPECT_EQ(frames[1].cmd, kStreamOpen);
    EXPECT_EQ(frames[1].sid, 1u);
    EXPECT_EQ(frames[2].cmd, kStreamData);
    EXPECT_EQ(frames[2].payload, data);
    EXPECT_EQ(frames[3].cmd, kFiller);
    // Packet 2: 107 bytes cut at 50, the rest whole; packet 3 reaches stop: unpadded.
    const std::string more(100, 'm');
    CO_ASSERT_TRUE(co_await (*stream)->Write(B(more)));
    CO_ASSERT_TRUE(co_await (*stream)->Write(B(more)));
    // One write from before, two for the split packet (50 + 57 bytes) and one unpadded; each
    // 100-byte payload travels behind a 7-byte header.
    CO_ASSERT_EQ(carrier->writes.size(), 4u);
    EXPECT_EQ(carrier->writes[1].size(), 50u);
    EXPECT_EQ(carrier->writes[2].size(), 57u);
    EXPECT_EQ(carrier->writes[3].size(), 107u);
    // A stream of 65536 bytes is two frames in one write.
    const std::string big(65536, 'b');
    CO_ASSERT_TRUE(co_await (*stream)->Write(B(big)));
    // The length field tops out at 65535, so the data goes as 65535 + 1 bytes, each part with its
    // own header.
    EXPECT_EQ(carrier->writes.back().size(), 65536u + 2 * kHeaderSize);
    EXPECT_EQ(co_await (*stream)->Write({}), Result<size_t>(0));
    (void)session->Close();
    // The first close ended the session, so a second one reports an error instead of succeeding
    // again.
    EXPECT_FALSE(session->Close());
  });
}

// A server fed a script: what it writes back.
std::string ServeScript(std::string script, std::string_view scheme = kDefaultPaddingScheme) {
  std::string written;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto carrier = std::make_shared<net::testconn::ScriptConn>(std::deque<std::string>{std::move(script)});
    auto session = Session::NewServer(
        carrier, RefOf(scheme), [](StreamPtr s) { return Echo(std::move(s)); },
        co_await boost::asio::this_coro::executor);
    // For a server, Run returns only when the session has ended, so the output copied next is
    // complete.
    co_await session->Run();
    written = carrier->written;
  });
  return written;
}

TEST(AnyTLSSession, ServerAnswersSettingsHeartbeatsAndUnknownCommands) {
  // ServeScript serves the default scheme unless told otherwise, so this digest is the one that
  // calls for no scheme update.
  const std::string md5 = DefaultPadding()->Md5;
  // A client script and the frames it must provoke, in order. Only commands and stream ids are
  // compared; payloads are left out.
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::pair<uint8_t, uint32_t>> want;  // commands and stream ids written back
  } cases[] = {
      {"version 2 with our scheme", Frame(kClientSettings, 0, "v=2\npadding-md5=" + md5), {{kServerSettings, 0}}},
      {"another scheme",
       Frame(kClientSettings, 0, "v=2\npadding-md5=x"),
       {{kPaddingSchemeUpdate, 0}, {kServerSettings, 0}}},
      {"no version",
       Frame(kClientSettings, 0, "padding-md5=" + md5) + Frame(kHeartbeatRequest, 7),
       {{kHeartbeatResponse, 7}}},
      {"open before settings", Frame(kStreamOpen, 1), {{kAlert, 0}}},
      {"command 11 consumes its header only",
       Frame(kClientSettings, 0, "padding-md5=" + md5) + HeaderOnly(11, 5) + Frame(kHeartbeatRequest, 3),
       {{kHeartbeatResponse, 3}}},
  };
  for (const Case& c : cases) {
    auto frames = Frames(ServeScript(c.script));
    std::vector<std::pair<uint8_t, uint32_t>> got;
    for (auto& f : frames) got.emplace_back(f.cmd, f.sid);
    EXPECT_EQ(got, c.want) << c.name;
  }
  // The table ignores payloads, so the refused opening is run once more to check the alert's text.
  auto alert = Frames(ServeScript(Frame(kStreamOpen, 1)));
  ASSERT_EQ(alert.size(), 1u);
  EXPECT_EQ(alert[0].payload, "client did not send its settings");
}

// Client sessions on one side of TCP pairs, server sessions echoing on the other.
struct Rig {
  std::atomic<int> dials{0};
  PaddingRefPtr serverPadding = RefOf(kDefaultPaddingScheme);
  DialOutFunc Dial() {
    // The closure holds a pointer to the rig, so the rig has to outlive the pool that dials
    // through it; the tests declare it outside the task.
    return [this](Context) -> netio::Task<Result<netio::ConnPtr>> {
      ++dials;
      auto [a, b] = co_await zelk::testing::TcpPair();
      auto server = Session::NewServer(
          b, serverPadding, [](StreamPtr s) { return Echo(std::move(s)); }, co_await boost::asio::this_coro::executor);
      // Run lasts as long as the server session, so it is spawned on its own; awaiting it here
      // would keep the dial from returning.
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, server->Run(), boost::asio::detached);
      co_return a;
    };
  }
};

TEST(AnyTLSSession, StreamsEchoAndSessionsAreReused) {
  Rig rig;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    // Differs from the server's scheme on purpose, so the first session triggers an update into
    // this holder.
    auto padding = RefOf("stop=4\n1=10-20\n2=500-600,c,700-800");
    auto pool = SessionPool::New(rig.Dial(), padding, {});
    for (int round = 0; round < 3; ++round) {
      auto s = co_await pool->CreateStream(Context::Background());
      CO_ASSERT_TRUE(s);
      // Above 65535 bytes, so each round spans two frames. Length and letter change per round,
      // which exposes bytes left over from an earlier stream. The write completes before reading
      // starts, so a much larger size could leave both ends waiting on each other.
      const std::string data(100000 + round, char('a' + round));
      CO_ASSERT_TRUE(co_await (*s)->Write(B(data)));
      EXPECT_EQ(co_await ReadN(**s, data.size()), data);
      (void)(*s)->Close();
      // Checked with no await after the close: the session must be back in the pool by the time
      // Close returns.
      EXPECT_EQ(pool->IdleCount(), 1u);
    }
    EXPECT_EQ(rig.dials.load(), 1);
    // The server's scheme replaced the client's.
    EXPECT_EQ(padding->Load()->Md5, DefaultPadding()->Md5);
    // Two at once need two sessions; both return to the pool, the newest first.
    auto one = co_await pool->CreateStream(Context::Background());
    // The first stream took the only idle session and still holds it, so this one has to dial,
    // bringing the count to 2.
    auto two = co_await pool->CreateStream(Context::Background());
    CO_ASSERT_TRUE(one && two);
    CO_ASSERT_TRUE(co_await (*two)->Write(B("x")));
    EXPECT_EQ(co_await ReadN(**two, 1), "x");
    (void)(*one)->Close();
    (void)(*two)->Close();
    EXPECT_EQ(rig.dials.load(), 2);
    EXPECT_EQ(pool->IdleCount(), 2u);
    // The cutoff lies a second ahead, so both sessions, idle since before it, count as expired.
    pool->IdleCleanupExpTime(Clock::now() + std::chrono::seconds(1));
    EXPECT_EQ(pool->IdleCount(), 0u);
    (void)pool->Close();
    auto after = co_await pool->CreateStream(Context::Background());
    CO_ASSERT_FALSE(after);
    EXPECT_EQ(after.error().Message(), "io: read/write on closed pipe");
    // Still 2: a closed pool refuses the stream without dialing.
    EXPECT_EQ(rig.dials.load(), 2);
  });
}

TEST(AnyTLSSession, WithoutReuseEveryStreamHasItsOwnSession) {
  Rig rig;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    // With reuse off, a session is not kept once its stream closes: the idle count stays 0 and two
    // rounds cost two dials.
    auto pool = SessionPool::New(rig.Dial(), RefOf(kDefaultPaddingScheme), {.DisableReuse = true});
    for (int round = 0; round < 2; ++round) {
      auto s = co_await pool->CreateStream(Context::Background());
      CO_ASSERT_TRUE(s);
      CO_ASSERT_TRUE(co_await (*s)->Write(B("ping")));
      EXPECT_EQ(co_await ReadN(**s, 4), "ping");
      (void)(*s)->Close();
      EXPECT_EQ(pool->IdleCount(), 0u);
    }
    EXPECT_EQ(rig.dials.load(), 2);
    (void)pool->Close();
  });
}

// Closing the pool also ends a session whose stream is still in use. The echo is read first, so no
// data stands ahead of the error, and closing the dead stream afterwards fails too.
TEST(AnyTLSSession, APeerClosedStreamReadsTheClosedError) {
  Rig rig;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto pool = SessionPool::New(rig.Dial(), RefOf(kDefaultPaddingScheme), {});
    auto s = co_await pool->CreateStream(Context::Background());
    CO_ASSERT_TRUE(s);
    CO_ASSERT_TRUE(co_await (*s)->Write(B("bye")));
    EXPECT_EQ(co_await ReadN(**s, 3), "bye");
    // The echo ends when its session is closed: our stream then fails its reads.
    (void)pool->Close();
    std::array<std::byte, 8> b;
    auto r = co_await (*s)->Read(b);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "use of closed network connection");
    EXPECT_FALSE((*s)->Close());
  });
}

TEST(AnyTLSPreamble, LengthMatchesTheZeros) {
  const auto digest = DigestOf("pw");
  // 32 bytes of digest, 2 of length and 30 zeros.
  EXPECT_EQ(Preamble(digest, *DefaultPadding()).size(), 64u);
  // Without a line for packet 0 there are no zeros, which leaves the 34 fixed bytes; the length
  // starts at offset 32, high byte first.
  auto none = NewPaddingFactory("stop=1");
  const auto p = Preamble(digest, *none);
  EXPECT_EQ(p.size(), 34u);
  EXPECT_EQ(uint8_t(p[32]), 0);
  auto huge = NewPaddingFactory("stop=1\n0=60000-60000");
  const auto q = Preamble(digest, *huge);
  EXPECT_EQ(q.size(), kPreambleBufferSize);
  // The length has to count the zeros that fit behind the 34 fixed bytes, not the 60000 drawn, or
  // the receiver would wait for bytes that were not sent.
  EXPECT_EQ(size_t(uint8_t(q[32])) << 8 | uint8_t(q[33]), kPreambleBufferSize - 34);
}

}  // namespace
}  // namespace zelk::anytls
