// The control channel's replay window and acknowledgement list at their edges.
#include "kernel/transport/openvpn/replay.h"

#include <gtest/gtest.h>

namespace zelk::transport::openvpn {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

TEST(OpenVPNReplay, WindowEdges) {
  ReplayWindow w;
  const int64_t t0 = 1'000 * kSecond;
  EXPECT_EQ(w.Check(0, 100, t0).error().Message(), "openvpn control replay: packet id 0");
  EXPECT_TRUE(w.Check(1, 100, t0));
  EXPECT_EQ(w.Check(1, 100, t0).error().Message(), "openvpn control replay: replayed or expired packet id 1");
  EXPECT_TRUE(w.Check(3, 100, t0));
  EXPECT_TRUE(w.Check(2, 100, t0));  // out of order, inside the window
  EXPECT_TRUE(w.Check(66, 100, t0));
  EXPECT_EQ(w.Check(2, 100, t0).error().Message(), "openvpn control replay: stale packet id 2");  // 66 - 64
  EXPECT_EQ(w.Check(3, 100, t0).error().Message(),
            "openvpn control replay: replayed or expired packet id 3");  // 66 - 63, kept by the shift
  EXPECT_TRUE(w.Check(4, 100, t0));                                      // never seen
  EXPECT_EQ(w.Check(9, 99, t0).error().Message(), "openvpn control replay: timestamp backtrack 99 < 100");
  EXPECT_TRUE(w.Check(1, 101, t0));  // a later net time starts a new window
  EXPECT_EQ(w.Check(1, 101, t0).error().Message(), "openvpn control replay: replayed or expired packet id 1");

  // An id never seen, below one received more than 15 s ago, is refused as expired.
  ReplayWindow e;
  EXPECT_TRUE(e.Check(5, 7, t0));
  EXPECT_TRUE(e.Check(10, 7, t0 + 10 * kSecond));
  EXPECT_TRUE(e.Check(8, 7, t0 + 16 * kSecond));  // above 5, whose time is up
  EXPECT_EQ(e.Check(4, 7, t0 + 16 * kSecond).error().Message(),
            "openvpn control replay: replayed or expired packet id 4");
  EXPECT_EQ(e.Check(6, 7, t0 + 26 * kSecond).error().Message(),
            "openvpn control replay: replayed or expired packet id 6");  // 10 expired by now too
  EXPECT_TRUE(e.Check(11, 7, t0 + 26 * kSecond));
}

TEST(OpenVPNReplay, AcknowledgementsNewFirstThenRecent) {
  AckList a;
  for (uint32_t id : {1u, 2u, 3u, 2u}) a.Queue(id);
  EXPECT_EQ(a.Pending(), 3u);
  EXPECT_EQ(a.Take(8), (std::vector<uint32_t>{1, 2, 3}));
  a.Queue(4);
  EXPECT_EQ(a.Take(4), (std::vector<uint32_t>{4, 1, 2, 3}));
  EXPECT_EQ(a.Pending(), 0u);
  for (uint32_t id = 10; id < 20; ++id) a.Queue(id);
  EXPECT_EQ(a.Take(8), (std::vector<uint32_t>{10, 11, 12, 13, 14, 15, 16, 17}));
  EXPECT_EQ(a.Pending(), 2u);
  EXPECT_EQ(a.Take(4), (std::vector<uint32_t>{18, 19, 10, 11}));  // at most 8 recent ids kept
  EXPECT_EQ(a.Take(8), (std::vector<uint32_t>{18, 19, 10, 11, 12, 13, 14, 15}));
}

}  // namespace
}  // namespace zelk::transport::openvpn
