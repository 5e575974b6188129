/*
 * Checks which controller each configuration name installs on a connection, with what initial
 * window, and how the configured packet size is bounded. A fake connection records what
 * SetCongestionController hands it, and KindOf reads the kind back from the controller's dynamic
 * type. The later tests call NewCongestionController and InitialPacketSize directly, casting to
 * the concrete sender to reach limits that the common interface is not used for here.
 */
#include "kernel/transport/quic/congestion/selection.h"

#include <gtest/gtest.h>

#include "kernel/transport/quic/congestion/bbr_sender.h"
#include "kernel/transport/quic/congestion/bbr_v1_sender.h"
#include "kernel/transport/quic/congestion/cubic_sender.h"

namespace zelk::quic::congestion {
namespace {

// A connection that only keeps what it was given.
class FakeConnection final : public CongestionControlledConnection {
 public:
  explicit FakeConnection(ByteCount packet_size) : packet_size_(packet_size) {}
  ByteCount InitialPacketSize() const override { return packet_size_; }
  void SetCongestionControl(std::unique_ptr<CongestionController> controller) override {
    controller_ = std::move(controller);
    // Counting the calls tells "nothing was installed" apart from an installed null pointer, which
    // Controller() alone would not show.
    ++installs_;
  }

  CongestionController* Controller() const { return controller_.get(); }
  int Installs() const { return installs_; }

 private:
  ByteCount packet_size_;
  std::unique_ptr<CongestionController> controller_;
  int installs_ = 0;
};

enum class Kind { kNone, kCubic, kNewReno, kBbr, kBbrV1 };

// CUBIC and NewReno share one class, so the cast alone cannot separate them and IsReno() decides.
// A controller of some other type also gives kNone; ByName still catches it, because a kNone row
// expects zero installs.
Kind KindOf(CongestionController* controller) {
  if (controller == nullptr) return Kind::kNone;
  if (auto* cubic = dynamic_cast<CubicSender*>(controller)) {
    return cubic->IsReno() ? Kind::kNewReno : Kind::kCubic;
  }
  if (dynamic_cast<BbrSender*>(controller) != nullptr) return Kind::kBbr;
  if (dynamic_cast<BbrV1Sender*>(controller) != nullptr) return Kind::kBbrV1;
  return Kind::kNone;
}

TEST(SetCongestionControllerTest, ByName) {
  struct Case {
    const char* name;
    int64_t cwnd;
    ByteCount packet_size;
    Kind kind;
    // In bytes. The 0 in the kNone rows is a filler: with no controller there is no window to
    // compare.
    ByteCount initial_window;
  };
  const Case cases[] = {
      {"cubic", 0, 1280, Kind::kCubic, 40'960},
      {"cubic", 100, 1280, Kind::kCubic, 40'960},  // cwnd is not used
      {"new_reno", 0, 1400, Kind::kNewReno, 32 * 1400},
      {"bbr", 0, 1280, Kind::kBbr, 40'960},
      {"bbr", 10, 1400, Kind::kBbr, 14'000},
      {"bbr_prime_v2", 16, 1280, Kind::kBbr, 16 * 1280},
      {"bbr_prime_v1", 0, 1280, Kind::kBbrV1, 40'960},
      {"bbr_prime_v1", 0, 1452, Kind::kBbrV1, 40'960},  // 1280-byte units whatever the size
      {"bbr_prime_v1", 8, 1400, Kind::kBbrV1, 10'240},
      {"bbr", -5, 1280, Kind::kBbr, 40'960},               // a negative count is taken as unset
      {"bbr", INT64_MAX, 1280, Kind::kBbr, 20000 * 1280},  // at most the largest window
      {"bbr_prime", 0, 1280, Kind::kNone, 0},
      {"BBR", 0, 1280, Kind::kNone, 0},
      {"Cubic", 0, 1280, Kind::kNone, 0},
      {"new-reno", 0, 1280, Kind::kNone, 0},
      {"bbr-prime-v1", 0, 1280, Kind::kNone, 0},
      {"", 0, 1280, Kind::kNone, 0},
      {"cubic ", 0, 1280, Kind::kNone, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.name << "\" cwnd " << c.cwnd);
    FakeConnection connection(c.packet_size);
    // The empty profile goes with every row, so the windows expected here do not depend on a named
    // profile.
    SetCongestionController(connection, c.name, c.cwnd, "");
    EXPECT_EQ(KindOf(connection.Controller()), c.kind);
    EXPECT_EQ(connection.Installs(), c.kind == Kind::kNone ? 0 : 1);
    if (connection.Controller() != nullptr) {
      EXPECT_EQ(connection.Controller()->GetCongestionWindow(), c.initial_window);
    }
  }
}

TEST(SetCongestionControllerTest, WindowLimitsAndProfile) {
  auto bbr = NewCongestionController("bbr", 0, "conservative", 1280);
  auto* sender = dynamic_cast<BbrSender*>(bbr.get());
  ASSERT_NE(sender, nullptr);
  // 20000 datagrams x 1280 bytes; the minimum below equals four such datagrams.
  EXPECT_EQ(sender->MaxCongestionWindow(), 25'600'000);
  EXPECT_EQ(sender->MinCongestionWindow(), 5'120);
  EXPECT_DOUBLE_EQ(sender->Profile().high_gain, 2.25);

  // The packet size of 1400 is deliberate: the recovery window expected below is 10000 x 1280
  // bytes, where counting in path datagrams would give 14,000,000.
  auto v1 = NewCongestionController("bbr_prime_v1", 0, "aggressive", 1400);
  auto* v1_sender = dynamic_cast<BbrV1Sender*>(v1.get());
  ASSERT_NE(v1_sender, nullptr);
  // 12,800,000 bytes of recovery window until the first recovery; the profile is not used.
  EXPECT_EQ(v1_sender->RecoveryWindow(), 12'800'000);
  EXPECT_DOUBLE_EQ(v1_sender->PacingGain(), 2.77);

  auto cubic = NewCongestionController("cubic", 0, "", 1280);
  auto* cubic_sender = dynamic_cast<CubicSender*>(cubic.get());
  ASSERT_NE(cubic_sender, nullptr);
  // The window limit of 20000 datagrams: slow start stops growing there.
  cubic_sender->OnConnectionMigration();
  EXPECT_EQ(cubic_sender->SlowStartThreshold(), 25'600'000);
}

TEST(SetCongestionControllerTest, InitialPacketSize) {
  struct Case {
    ByteCount configured, effective;
  };
  // 0 means unset and gives 1280, not the lower bound that clamping it would give. The other rows
  // lie below, on, between and above the bounds 1200 and 1452.
  const Case cases[] = {{0, 1280}, {1000, 1200}, {1200, 1200}, {1350, 1350}, {1452, 1452}, {1500, 1452}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    EXPECT_EQ(InitialPacketSize(c.configured), c.effective);
  }
}

}  // namespace
}  // namespace zelk::quic::congestion
