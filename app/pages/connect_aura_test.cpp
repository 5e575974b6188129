/*
 * Checks the aura's geometry and opacities as plain numbers, with no widget or display: AuraAt and
 * AddRipples are called at chosen moments and their frames compared with values worked out by hand
 * or from the same formula. The cases go from the single breathing ring through the inactive look
 * and the ripples alone to the full running frame.
 */
#include "app/pages/connect_aura.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace zelk::app::pages {
namespace {

// The wide layout's stopped look: a disk of 156 in a square of 220.
AuraLook Stopped(bool active) {
  AuraLook look;
  look.accent = colour::Color{0.4, 0.3, 0.6, 1};
  look.active = active;
  // Half of the square's 220; the inner radius below is half the disk's 156 plus 14.
  look.outerRadius = 110;
  look.innerRadius = 92;
  look.glowBase = 0.10;
  look.glowPulse = 0.04;
  look.rippleStrength = 0.28;
  return look;
}

// With t = 0, 0.25 and 0.75 the sine is 0, 1 and -1, so the middle, the top and the bottom of the
// breath are covered.
TEST(ConnectAura, AnIdleButtonBreathesItsGlowAndOneRing) {
  AuraFrame at0 = AuraAt(Stopped(true), 0);
  EXPECT_NEAR(at0.glowOpacity, 0.10 + 0.5 * 0.04, 1e-9) << "at t = 0 the breath is halfway";
  ASSERT_EQ(at0.rings.size(), 1u);
  EXPECT_NEAR(at0.rings[0].radius, 0.88 * 92, 1e-9);
  EXPECT_NEAR(at0.rings[0].width, 1.8, 1e-9);
  EXPECT_NEAR(at0.rings[0].opacity, 0.18, 1e-9);
  EXPECT_TRUE(at0.arcs.empty());
  // The top and bottom of a breath: the ring between 0.12 and 0.24.
  EXPECT_NEAR(AuraAt(Stopped(true), 0.25).rings[0].opacity, 0.24, 1e-9);
  EXPECT_NEAR(AuraAt(Stopped(true), 0.75).rings[0].opacity, 0.12, 1e-9);
  EXPECT_NEAR(AuraAt(Stopped(true), 0.25).glowOpacity, 0.14, 1e-9);
}

TEST(ConnectAura, OutOfSightOnlyTheStillGlowRemains) {
  // Several moments, to show that an inactive look doesn't depend on t.
  for (double t : {0.0, 0.3, 0.8}) {
    AuraFrame frame = AuraAt(Stopped(false), t);
    EXPECT_NEAR(frame.glowOpacity, 0.10, 1e-9);
    EXPECT_TRUE(frame.rings.empty());
    EXPECT_TRUE(frame.arcs.empty());
  }
  AuraLook blocked = Stopped(false);
  blocked.glowBase = blocked.glowPulse = blocked.rippleStrength = 0;
  EXPECT_EQ(AuraAt(blocked, 0.5).glowOpacity, 0) << "no glow below 0.008";
}

TEST(ConnectAura, RipplesGrowAndFadeHalfACycleApart) {
  std::vector<AuraRing> rings;
  AddRipples(rings, 100, 0.6, 0.5, 0.0, 2);
  // p = 0 is invisible (sin 0); the other ripple at p = 0.5 is at full strength, halfway out.
  ASSERT_EQ(rings.size(), 1u);
  EXPECT_NEAR(rings[0].radius, 60 + 0.5 * 40, 1e-9);
  EXPECT_NEAR(rings[0].opacity, 0.5, 1e-9);
  rings.clear();
  // Phases 0.25 and 0.75 have the same sine, so the opacities match while the radii are 60 + 0.25
  // x 40 and 60 + 0.75 x 40.
  AddRipples(rings, 100, 0.6, 0.5, 0.25, 2);
  ASSERT_EQ(rings.size(), 2u);
  EXPECT_NEAR(rings[0].radius, 70, 1e-9);
  EXPECT_NEAR(rings[1].radius, 90, 1e-9);
  EXPECT_NEAR(rings[0].opacity, rings[1].opacity, 1e-9);
  rings.clear();
  AddRipples(rings, 100, 0.6, 0.025, 0.25, 2);  // sin(pi / 4) x 0.025 < 0.02
  EXPECT_TRUE(rings.empty()) << "fainter than 0.02";
}

TEST(ConnectAura, ARunningButtonHasTwoRippleSetsAndThreeCirclingArcs) {
  AuraLook look = Stopped(true);
  look.ripples = true;
  look.rippleStrength = 0.34;
  const double t = 0.1;
  AuraFrame frame = AuraAt(look, t);
  // The phase is 0.115, so the ripples stand at p = 0.115 and 0.615. Both are strong enough to be
  // kept in either set, which gives four rings to compare.
  const double phase = std::fmod(1.15 * t, 1.0);
  std::vector<AuraRing> expected;
  // The expected rings come from AddRipples itself: this case checks which radii, strengths and
  // widths AuraAt passes on and in what order, the outer set first.
  AddRipples(expected, 0.95 * 110, 0.6, 0.8 * 0.34, phase, 1.6);
  AddRipples(expected, 0.93 * 92, 0.52, 0.34, phase, 2.2);
  ASSERT_EQ(frame.rings.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(frame.rings[i].radius, expected[i].radius, 1e-9);
    EXPECT_NEAR(frame.rings[i].opacity, expected[i].opacity, 1e-9);
    EXPECT_NEAR(frame.rings[i].width, expected[i].width, 1e-9);
  }
  ASSERT_EQ(frame.arcs.size(), 3u);
  const double pi = std::numbers::pi;
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(frame.arcs[i].start, i * 2 * pi / 3 + 2 * pi * t, 1e-9);
    EXPECT_NEAR(frame.arcs[i].sweep, 2 * pi / 11, 1e-9);
    EXPECT_NEAR(frame.arcs[i].radius, 0.9 * 92, 1e-9);
    EXPECT_NEAR(frame.arcs[i].opacity, i == 1 ? 0.22 : 0.36, 1e-9);
  }
}

}  // namespace
}  // namespace zelk::app::pages
