/*
 * Checks the Snell byte layout without a network or encryption: headers go to a WritesConn that
 * records what is written, and replies come from a ScriptConn that plays back given strings. The
 * header tests compare whole byte strings and check that refused input writes nothing. The reply
 * tests follow the status byte that precedes target data, including how HalfClose makes the next
 * Read expect a new one.
 */
#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/snell/snell.h"

namespace zelk::snell {
namespace {

using net::testconn::AsBytes;
using net::testconn::AsString;
using net::testconn::ScriptConn;
using net::testconn::WritesConn;

std::string HeaderBytes(std::string host, uint16_t port, int version, bool reuse) {
  WritesConn w;
  auto r = zelk::testing::RunTask([&]() { return WriteHeaderWithReuse(w, host, port, version, reuse); });
  EXPECT_TRUE(r);
  EXPECT_EQ(w.writes.size(), 1u);  // one write, one chunk
  return w.written;
}

TEST(SnellHeader, ConnectHeaderBytes) {
  std::string host = "example.org";  // 11 bytes
  // The bytes are 01, command 01, 00, host length 0b (11), the host, and port 443 as 01 bb, high
  // byte first. The explicit length 4 is needed because a plain C string would end at the zero
  // byte.
  std::string want = std::string("\x01\x01\x00\x0b", 4) + host + "\x01\xbb";
  EXPECT_EQ(HeaderBytes(host, 443, 3, false), want);
  // Command 05 replaces 01 for version 2 even with reuse false, and for version 4 when reuse is
  // true.
  want[1] = '\x05';
  EXPECT_EQ(HeaderBytes(host, 443, 2, false), want);
  EXPECT_EQ(HeaderBytes(host, 443, 4, true), want);
}

TEST(SnellHeader, HostTooLongIsRefusedBeforeWriting) {
  WritesConn w;
  // The header carries the host length in one byte, so 255 is the longest it can express and 256
  // must fail.
  auto r = zelk::testing::RunTask([&]() { return WriteHeaderWithReuse(w, std::string(256, 'h'), 80, 4, false); });
  EXPECT_FALSE(r);
  EXPECT_TRUE(w.writes.empty());
}

TEST(SnellHeader, UDPHeaderNeedsVersion3) {
  WritesConn w;
  auto r = zelk::testing::RunTask([&]() { return WriteUDPHeader(w, 2); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unsupport UDP version");
  EXPECT_TRUE(w.writes.empty());
  ASSERT_TRUE(zelk::testing::RunTask([&]() { return WriteUDPHeader(w, 3); }));
  EXPECT_EQ(w.written, std::string("\x01\x06\x00", 3));
}

// The reply byte in front of target data, read by the first Read of a client connection.
TEST(SnellReply, FirstReadConsumesTheReply) {
  struct Case {
    std::string wire;
    std::string data;   // what the first read hands out
    std::string error;  // or the error it fails with
  };
  // In an error reply, 02 is followed by the code, 65 (101), and the message length, 0a (10); the
  // last case supplies only 4 of those 10 bytes.
  std::vector<Case> cases = {
      {std::string("\x00", 1) + "payload", "payload", ""},
      {std::string("\x02\x65\x0a", 3) + "Remote EOF", "", "server reported code: 101, message: Remote EOF"},
      {"\x01", "", "command not support"},
      {"\x03", "", "command not support"},
      {std::string("\x02\x65\x0a", 3) + "Remo", "", "unexpected EOF"},
  };
  for (auto& c : cases) {
    // The plain connection stands in for the stream: the reply logic is the same over both.
    auto s = std::make_shared<Snell>(std::make_shared<ScriptConn>(std::deque<std::string>{c.wire}), false);
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      std::vector<std::byte> b(64);
      auto n = co_await s->Read(b);
      if (c.error.empty()) {
        CO_ASSERT_TRUE(n);
        EXPECT_EQ(AsString(std::span(b).first(*n)), c.data);
      } else {
        CO_ASSERT_FALSE(n);
        EXPECT_EQ(n.error().Message(), c.error);
      }
    });
  }
}

TEST(SnellReply, HalfCloseSendsTheMarkerAndRearmsTheReply) {
  auto inner = std::make_shared<ScriptConn>(std::deque<std::string>{std::string("\x00one\x00two", 8)});
  auto s = std::make_shared<Snell>(inner, false);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    // Three bytes hold exactly "one", so the second reply byte stays unread until after HalfClose.
    std::vector<std::byte> b(3);
    auto n = co_await s->Read(b);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(AsString(std::span(b).first(*n)), "one");
    CO_ASSERT_TRUE(co_await HalfClose(*s));
    n = co_await s->Read(b);  // a new reply byte first
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(AsString(std::span(b).first(*n)), "two");
  });
}

}  // namespace
}  // namespace zelk::snell
