/*
 * Checks the key, the header bytes and the UDP framing without a network. WritesConn records each
 * write as a separate string, so the tests can see the write boundaries as well as the bytes.
 * ScriptConn plays back prepared input for the readers, and Frame builds that input as well as the
 * expected output.
 */
#include "kernel/transport/trojan/trojan.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::trojan {
namespace {

using net::testconn::AsBytes;
using net::testconn::AsString;
using net::testconn::ScriptConn;
using net::testconn::WritesConn;

// The length field is independent of the payload, so a test can announce more bytes than it
// supplies.
std::string Frame(const std::string& addr, size_t len, const std::string& payload) {
  std::string f = addr;
  f += char(len >> 8);
  f += char(len & 0xFF);
  f += "\r\n";
  return f + payload;
}

// The explicit size 7 is needed because the bytes include zeros, at which a plain C string would
// end.
const std::string kAddr("\x01\x0a\x00\x00\x01\x00\x50", 7);  // 10.0.0.1:80

TEST(TrojanKey, LowercaseHexSha224) {
  auto k = NewKey("");
  EXPECT_EQ(std::string(k.begin(), k.end()), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
  auto k2 = NewKey("password");
  EXPECT_TRUE(std::all_of(k2.begin(), k2.end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }));
}

TEST(TrojanHeader, ConnectBytes) {
  WritesConn c;
  auto key = NewKey("pw");
  testing::RunTask(
      [&]() -> netio::Task<void> { CO_ASSERT_TRUE(co_await WriteHeader(c, key, CommandTCP, AsBytes(kAddr))); });
  ASSERT_EQ(c.writes.size(), 1u);
  EXPECT_EQ(c.writes[0], std::string(key.begin(), key.end()) + "\r\n\x01" + kAddr + "\r\n");
  // 56 key + 2 CRLF + 1 command + 7 address + 2 CRLF = 68.
  EXPECT_EQ(c.writes[0].size(), 68u);
}

TEST(TrojanPacket, LongDatagramIsSplitIntoFrames) {
  // The two sizes sit on either side of the split: 8192 fills one frame, and 8193 needs a second
  // frame that carries a single byte.
  for (size_t n : {size_t(8192), size_t(8193)}) {
    WritesConn c;
    std::string payload(n, 'x');
    testing::RunTask([&]() -> netio::Task<void> {
      auto w = co_await WritePacket(c, AsBytes(kAddr), AsBytes(payload));
      CO_ASSERT_TRUE(w);
      EXPECT_EQ(*w, n);
    });
    std::vector<std::string> want = {Frame(kAddr, 8192, payload.substr(0, 8192))};
    if (n == 8193) want.push_back(Frame(kAddr, 1, "x"));
    EXPECT_EQ(c.writes, want);
  }
}

TEST(TrojanPacket, ReadersRefuseBadFrames) {
  struct Case {
    std::string wire, want;
  };
  // The cases fail at different steps of ReadPacket. The 8193 length is refused before any payload
  // is read; the second address is a domain name, which UDPAddr does not accept. The others run
  // out of input inside the address, right after it, halfway through the CRLF, and after 2 of 5
  // payload bytes.
  for (auto& tc : std::vector<Case>{{Frame(kAddr, 8193, ""), "packet invalid"},
                                    {Frame(std::string("\x03\x01x\x00\x50", 5), 1, "a"), "parse addr error"},
                                    {"\x01\x0a\x00", "read addr error"},
                                    {kAddr + "\x00", "read length error"},
                                    {kAddr + std::string("\x00\x05\r", 3), "read crlf error"},
                                    {Frame(kAddr, 5, "ab"), "read packet error"}}) {
    PacketConn pc(std::make_shared<ScriptConn>(std::deque<std::string>{tc.wire}));
    testing::RunTask([&]() -> netio::Task<void> {
      std::vector<std::byte> b(1000);
      auto r = co_await pc.ReadFrom(b);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), tc.want);
    });
  }
  // WaitReadFrom parses frames with its own code, so its length limit needs a separate check.
  PacketConn pc(std::make_shared<ScriptConn>(std::deque<std::string>{Frame(kAddr, 8193, "")}));
  testing::RunTask([&]() -> netio::Task<void> {
    auto r = co_await pc.WaitReadFrom();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "packet invalid");
  });
}

TEST(TrojanPacket, ReadFromSplitsALargeFrame) {
  std::string p1(1000, 'a'), p2 = "next";
  // Both frames arrive in one chunk, so a read that ran past the first frame would damage the
  // second.
  PacketConn pc(std::make_shared<ScriptConn>(std::deque<std::string>{Frame(kAddr, 1000, p1) + Frame(kAddr, 4, p2)}));
  testing::RunTask([&]() -> netio::Task<void> {
    // 300 is smaller than the payload, which forces the split, yet above the 259 bytes that
    // ReadPacket asks for.
    std::vector<std::byte> b(300);
    std::vector<size_t> sizes;
    std::string got;
    while (got.size() < 1000) {
      auto r = co_await pc.ReadFrom(b);
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->from.String(), "10.0.0.1:80");
      sizes.push_back(r->n);
      got += AsString(std::span(b).first(r->n));
    }
    // The fourth read stops at 100 although the buffer has room for 300, because it is capped by
    // what remains of the frame.
    EXPECT_EQ(sizes, (std::vector<size_t>{300, 300, 300, 100}));
    EXPECT_EQ(got, p1);
    // This call has to parse a new header, so it succeeds only if the leftover count came back to
    // zero.
    auto r = co_await pc.ReadFrom(b);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(AsString(std::span(b).first(r->n)), p2);
  });
}

// An empty frame must still report its sender, and must leave the stream in place for the frame
// behind it.
TEST(TrojanPacket, WaitReadFromEmptyAndWholeFrames) {
  PacketConn pc(std::make_shared<ScriptConn>(std::deque<std::string>{Frame(kAddr, 0, "") + Frame(kAddr, 3, "abc")}));
  testing::RunTask([&]() -> netio::Task<void> {
    auto e = co_await pc.WaitReadFrom();
    CO_ASSERT_TRUE(e);
    EXPECT_TRUE(e->data.IsNull());
    EXPECT_EQ(e->from.String(), "10.0.0.1:80");
    auto d = co_await pc.WaitReadFrom();
    CO_ASSERT_TRUE(d);
    EXPECT_EQ(AsString(d->data.Bytes()), "abc");
  });
}

}  // namespace
}  // namespace zelk::trojan
