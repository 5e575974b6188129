#include "kernel/transport/gun/frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelk::gun {
namespace {

std::vector<uint8_t> Header(uint64_t n) {
  std::vector<std::byte> out(kFrontHeadroom);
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
  EXPECT_EQ(Header(70000), (std::vector<uint8_t>{0, 0, 0x01, 0x11, 0x74, 0x0A, 0xF0, 0xA2, 0x04}));
  EXPECT_EQ(FrameHeaderLen(uint64_t(1) << 35), kFixedHeader + 6);
}

TEST(GunFrame, Varints) {
  struct Case {
    std::vector<uint8_t> bytes;
    Varint::Status status;
    uint64_t value;
    size_t size;
  };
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
    EXPECT_EQ(v.value, c.value);
    EXPECT_EQ(v.size, c.size);
  }
}

}  // namespace
}  // namespace zelk::gun
