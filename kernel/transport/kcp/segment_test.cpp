/*
 * Checks the segment reader against packets built with the module's own header encoder: two
 * segments read back in order, and three malformed packets refused with the exact error text.
 */
#include "kernel/transport/kcp/segment.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelk::kcp {
namespace {

// Sets h.len from the payload argument, so a length given by the caller is overwritten; the
// payload bytes stay 0x5a.
std::vector<std::byte> Encode(SegmentHeader h, size_t payload) {
  std::vector<std::byte> out(kOverhead + payload, std::byte{0x5a});
  h.len = uint32_t(payload);
  EncodeHeader(h, out);
  return out;
}

TEST(SegmentReader, ReadsSegmentsBackToBack) {
  auto a = Encode({.conv = 0x01020304, .cmd = kPush, .frg = 0, .wnd = 300, .ts = 9, .sn = 5, .una = 4}, 3);
  auto b = Encode({.conv = 0x01020304, .cmd = kAck, .wnd = 1, .ts = 77, .sn = 6, .una = 5}, 0);
  a.insert(a.end(), b.begin(), b.end());
  // Little-endian on the wire.
  EXPECT_EQ(a[0], std::byte{0x04});
  EXPECT_EQ(a[4], std::byte{kPush});
  SegmentReader r(a);
  Segment s;
  ASSERT_TRUE(r.Next(s).value());
  EXPECT_EQ(s.header.conv, 0x01020304u);
  EXPECT_EQ(s.header.wnd, 300);
  EXPECT_EQ(s.header.sn, 5u);
  EXPECT_EQ(s.payload.size(), 3u);
  ASSERT_TRUE(r.Next(s).value());
  EXPECT_EQ(s.header.cmd, kAck);
  EXPECT_EQ(s.header.ts, 77u);
  // All 51 bytes (24 + 3 + 24) are used up by now, and the end of the packet shows as false, not
  // as an error.
  EXPECT_FALSE(r.Next(s).value());
}

TEST(SegmentReader, RefusesBrokenSegments) {
  struct Case {
    const char* what;
    std::vector<std::byte> bytes;
    std::string error;
  };
  auto long_len = Encode({.cmd = kPush}, 2);
  // Offset 20 is the length field, behind 4 + 1 + 1 + 2 + 4 + 4 + 4 bytes of other fields; it now
  // claims 3 bytes where 2 follow.
  kcp::StoreLe32(long_len.data() + 20, 3);
  auto bad_cmd = Encode({.cmd = 80}, 0);
  for (const auto& c : {Case{"cut header", std::vector<std::byte>(23), "kcp: segment header of 23 bytes"},
                        Case{"length past the end", long_len, "kcp: segment of 3 bytes with 2 left"},
                        Case{"unknown command", bad_cmd, "kcp: unknown command 80"}}) {
    SegmentReader r(c.bytes);
    Segment s;
    auto n = r.Next(s);
    ASSERT_FALSE(n) << c.what;
    EXPECT_EQ(n.error().Message(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace zelk::kcp
