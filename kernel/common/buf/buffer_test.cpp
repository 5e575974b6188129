/*
 * Checks that the index moves of a buffer cannot leave its region. A table drives the four checked
 * moves from one known starting state, at the limit, one past it and with the largest size_t. Two
 * further tests cover reads after failed moves and the state of a new packet buffer.
 */
#include "kernel/common/buf/buffer.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace zelk::buf {
namespace {

constexpr size_t kHuge = std::numeric_limits<size_t>::max();

// A 64-byte buffer with 8 bytes of headroom and 16 bytes written: start 8, end 24.
Buffer Fixture() {
  // Leaves 8 bytes of headroom, 16 of data and 40 free, the three limits the table below probes.
  // The figures rely on the pool giving a capacity of exactly 64.
  auto b = Buffer::New(64);
  EXPECT_TRUE(b.Reserve(8));
  std::array<std::byte, 16> bytes{};
  EXPECT_EQ(b.Write(bytes), 16u);
  return b;
}

struct MoveCase {
  const char* name;
  // A plain function pointer, so that one test body can run each of the moves.
  Result<void> (*move)(Buffer&, size_t);
  size_t n;
  bool ok;
  size_t start, end;  // afterwards; unchanged when the move fails
};

class IndexMoves : public ::testing::TestWithParam<MoveCase> {};

TEST_P(IndexMoves, StayInsideTheRegion) {
  const auto& c = GetParam();
  auto b = Fixture();
  auto r = c.move(b, c.n);
  EXPECT_EQ(r.has_value(), c.ok);
  if (!r) EXPECT_EQ(r.error().Kind(), ErrorKind::kInvalidArgument);
  EXPECT_EQ(b.Start(), c.start);
  EXPECT_EQ(b.End(), c.end);
  EXPECT_LE(b.End(), b.Cap());
}

Result<void> Extend(Buffer& b, size_t n) { return b.Extend(n); }
Result<void> Advance(Buffer& b, size_t n) { return b.Advance(n); }
Result<void> Reserve(Buffer& b, size_t n) { return b.Reserve(n); }
// Drops the returned span to fit the signature the table needs.
Result<void> ExtendHeader(Buffer& b, size_t n) {
  auto r = b.ExtendHeader(n);
  if (!r) return Fail(r.error());
  return {};
}

// For Extend the limit is 64 - 24 = 40, for Advance the 16 bytes held, for Reserve the capacity of
// 64 and for ExtendHeader the 8 bytes of headroom.
INSTANTIATE_TEST_SUITE_P(Buffer, IndexMoves,
                         ::testing::Values(MoveCase{"ExtendToTheEnd", Extend, 40, true, 8, 64},
                                           MoveCase{"ExtendPastTheEnd", Extend, 41, false, 8, 24},
                                           MoveCase{"ExtendHostileLength", Extend, kHuge, false, 8, 24},
                                           MoveCase{"AdvanceOverAll", Advance, 16, true, 24, 24},
                                           MoveCase{"AdvancePastTheData", Advance, 17, false, 8, 24},
                                           MoveCase{"AdvanceHostileLength", Advance, kHuge, false, 8, 24},
                                           MoveCase{"ReserveWholeCapacity", Reserve, 64, true, 64, 64},
                                           MoveCase{"ReservePastCapacity", Reserve, 65, false, 8, 24},
                                           MoveCase{"ReserveHostileLength", Reserve, kHuge, false, 8, 24},
                                           MoveCase{"ExtendHeaderOverTheHeadroom", ExtendHeader, 8, true, 0, 24},
                                           MoveCase{"ExtendHeaderPastTheHeadroom", ExtendHeader, 9, false, 8, 24},
                                           MoveCase{"ExtendHeaderHostileLength", ExtendHeader, kHuge, false, 8, 24}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Buffer, FailedMovesLeaveReadAndWriteWithinBounds) {
  auto b = Fixture();
  // 24 + (kHuge - 10) wraps around to 13, which is below the capacity, so a check on the sum would
  // let this through.
  ASSERT_FALSE(b.Extend(kHuge - 10));
  ASSERT_FALSE(b.Advance(kHuge));
  EXPECT_EQ(b.Bytes().size(), 16u);
  EXPECT_EQ(b.FreeBytes().size(), 40u);
  std::array<std::byte, 100> out{};
  // The target has room for 100 bytes, but just the 16 unread ones may be copied.
  EXPECT_EQ(b.Read(out), 16u);
  EXPECT_TRUE(b.IsEmpty());
}

TEST(Buffer, NewPacketIsAnEmptyPooledBuffer) {
  auto b = NewPacket();
  EXPECT_TRUE(b.Managed());
  EXPECT_EQ(b.Cap(), kUDPBufferSize);
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.FreeLen(), kUDPBufferSize);
}

}  // namespace
}  // namespace zelk::buf
