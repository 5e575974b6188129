/*
 * Checks the message header byte by byte, the varint parser at its limits, and that a connection
 * sends header and payload in a single write. The first tests call the frame functions directly;
 * the last puts a Conn over a connection that records its writes.
 */
#include "kernel/transport/gun/frame.h"

#include <gtest/gtest.h>

#include <vector>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/gun/conn.h"

namespace zelk::gun {
namespace {

std::vector<uint8_t> Header(uint64_t n) {
  std::vector<std::byte> out(kFrontHeadroom);
  // The header is written before the resize, while out still has 16 bytes, enough for the longest
  // one (6 + 10); the resize then cuts it to the length used.
  out.resize(PutFrameHeader(out, n));
  std::vector<uint8_t> v;
  for (auto b : out) v.push_back(uint8_t(b));
  return v;
}

TEST(GunFrame, ServicePaths) {
  EXPECT_EQ(ServicePath(""), "/GunService/Tun");
  EXPECT_EQ(ServicePath("abc"), "/abc/Tun");
  EXPECT_EQ(ServicePath("/x/y"), "/x/y");
}

TEST(GunFrame, Headers) {
  EXPECT_EQ(Header(3), (std::vector<uint8_t>{0, 0, 0, 0, 5, 0x0A, 3}));
  EXPECT_EQ(Header(200), (std::vector<uint8_t>{0, 0, 0, 0, 203, 0x0A, 0xC8, 0x01}));
  EXPECT_EQ(Header(0), (std::vector<uint8_t>{0, 0, 0, 0, 2, 0x0A, 0}));
  // 70000 needs three varint bytes, so the message length is 4 + 70000 = 70004, or 0x11174.
  EXPECT_EQ(Header(70000), (std::vector<uint8_t>{0, 0, 0x01, 0x11, 0x74, 0x0A, 0xF0, 0xA2, 0x04}));
  // 2^35 has 36 significant bits, which makes six groups of 7.
  EXPECT_EQ(FrameHeaderLen(uint64_t(1) << 35), kFixedHeader + 6);
}

TEST(GunFrame, Varints) {
  struct Case {
    std::vector<uint8_t> bytes;
    Varint::Status status;
    uint64_t value;
    size_t size;
  };
  // Bytes after a finished varint are ignored, as in {3, 0xff}. A tenth byte of 1 fills bit 63 and
  // gives the largest value, while 2 would need a 65th bit.
  std::vector<Case> cases = {
      {{3, 0xff}, Varint::Status::kOk, 3, 1},
      {{0xC8, 0x01}, Varint::Status::kOk, 200, 2},
      {{0xC8}, Varint::Status::kNeedMore, 0, 0},
      {{}, Varint::Status::kNeedMore, 0, 0},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, Varint::Status::kOk, ~uint64_t(0), 10},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, Varint::Status::kInvalid, 0, 0},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, Varint::Status::kInvalid, 0, 0},
  };
  for (auto& c : cases) {
    auto v = ReadUVariant(std::as_bytes(std::span(c.bytes)));
    EXPECT_EQ(v.status, c.status) << c.bytes.size();
    // Value and size stay 0 unless the status is kOk, even when some groups were already read.
    EXPECT_EQ(v.value, c.value);
    EXPECT_EQ(v.size, c.size);
  }
}

// Each write is one message in one write beneath, from a plain span or from a buffer's
// headroom.
TEST(GunFrame, WritesAreWholeMessages) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    auto under = std::make_shared<net::testconn::WritesConn>();
    auto conn = std::make_shared<Conn>(under);
    std::string_view abc = "abc";
    // The result counts payload bytes, 3, not the 10 that went out with the header.
    CO_ASSERT_EQ(*co_await conn->Write(std::as_bytes(std::span(abc))), 3u);
    auto b = buf::Buffer::New(kFrontHeadroom + 200);
    CO_ASSERT_TRUE(b.Reserve(kFrontHeadroom));
    std::string zs(200, 'z');
    b.Write(std::as_bytes(std::span(zs)));
    CO_ASSERT_TRUE(co_await conn->WriteBuffer(std::move(b)));
    // Two writes for two messages: a header sent separately would make this four.
    CO_ASSERT_EQ(under->writes.size(), 2u);
    EXPECT_EQ(under->writes[0], std::string("\0\0\0\0\5\x0A\3abc", 10));
    // 0xCB is 203, the tag, two varint bytes and 200 of payload; C8 01 is the varint of 200.
    EXPECT_EQ(under->writes[1], std::string("\0\0\0\0\xCB\x0A\xC8\x01", 8) + std::string(200, 'z'));
  });
}

}  // namespace
}  // namespace zelk::gun
