#include "core/server/frame.h"

#include <gtest/gtest.h>

#include <deque>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::core {
namespace {

using ScriptedStream = net::testconn::ScriptConn;

Result<std::string> Read(ScriptedStream& s) {
  return zelk::testing::RunTask([&]() -> netio::Task<Result<std::string>> { co_return co_await ReadFrame(s); });
}

// A header that declares the largest frame, then a few bytes: the reader waits for the rest
// without setting aside what the header promised (the largest buffer it reads into shows it).
TEST(ReadFrame, AHeaderAloneReservesNothingLarge) {
  ScriptedStream bomb({EncodeFrameHeader(kMaxFrameSize), "{\"id\":"});
  auto r = Read(bomb);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kUnexpectedEof)) << r.error().Message();
  EXPECT_LE(bomb.largestRead, kFrameReadStep);
}

TEST(ReadFrame, PayloadsArriveWholeInAnyPieces) {
  const std::string big(3 * kFrameReadStep + 17, 'x');
  struct Case {
    const char* name;
    std::deque<std::string> chunks;
    std::string payload;
  } cases[] = {
      {"empty", {EncodeFrameHeader(0)}, ""},
      {"small in one piece", {EncodeFrameHeader(4) + "{}{}"}, "{}{}"},
      {"large, byte pieces first",
       {EncodeFrameHeader(static_cast<uint32_t>(big.size())), "x", "x", big.substr(2)},
       big},
  };
  for (auto& c : cases) {
    ScriptedStream s(c.chunks);
    auto r = Read(s);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(*r, c.payload) << c.name;
  }
  ScriptedStream none({EncodeFrameHeader(5)});
  auto eof = Read(none);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().Message(), "EOF");
  ScriptedStream over({EncodeFrameHeader(kMaxFrameSize + 1)});
  auto tooLarge = Read(over);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().Message(), "IPC frame exceeds 67108864 bytes");
}

// A small frame is one write, header and payload together (an event is a system call, not
// two); a large one is its header and then its payload, each whole, and both read back.
TEST(WriteFrame, ASmallFrameIsOneWriteALargeOneItsHeaderThenItsPayload) {
  const std::string event = R"({"type":"traffic","data":{"up":1,"down":2}})";
  const std::string large(kFrameJoinLimit + 1, 'y');
  struct Case {
    const char* name;
    std::string payload;
    std::vector<size_t> writes;
  } cases[] = {
      {"empty", "", {4}},
      {"an event", event, {4 + event.size()}},
      {"at the limit", std::string(kFrameJoinLimit, 'z'), {4 + kFrameJoinLimit}},
      {"above the limit", large, {4, large.size()}},
  };
  for (auto& c : cases) {
    net::testconn::WritesConn conn;
    auto out =
        zelk::testing::RunTask([&]() -> netio::Task<WriteOutcome> { co_return co_await WriteFrame(conn, c.payload); });
    EXPECT_FALSE(out.error) << c.name << ": " << out.error->Message();
    EXPECT_EQ(out.written, 4 + c.payload.size()) << c.name;
    EXPECT_EQ(conn.Sizes(), c.writes) << c.name;
    ScriptedStream back({conn.written});
    auto r = Read(back);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(*r, c.payload) << c.name;
  }
}

}  // namespace
}  // namespace zelk::core
