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

}  // namespace
}  // namespace zelk::core
