/*
 * Runs the enumerators through LookOf, Drawings and RecolouredDrawing, checking that assets
 * resolve and placeholder colours give way to the scheme's.
 */
#include "app/widgets/empty/null_status.h"

#include <gtest/gtest.h>

#include "app/widgets/empty/drawings.h"

namespace zelk::app::widgets {
namespace {

TEST(EmptyDrawings, EveryIllustrationHasItsDrawingAndFollowsTheScheme) {
  const auto scheme = ColorScheme::FromSeed(0xFF2196F3, colour::SchemeVariant::tonalSpot, true);
  // `permission` must stay the last enumerator, or the bound has to move with it.
  for (int i = 0; i <= static_cast<int>(NullStatusIllustration::permission); ++i) {
    const IllustrationLook look = LookOf(static_cast<NullStatusIllustration>(i));
    auto it = Drawings().find(look.asset);
    ASSERT_NE(it, Drawings().end()) << look.asset;
    const std::string recoloured = RecolouredDrawing(it->second, scheme);
    for (const char* theme : {"#6750A4", "#C4C7C5", "#E8DEF8", "#FDF7FF"})
      EXPECT_EQ(recoloured.find(theme), std::string::npos) << look.asset;
    // Absence of the old colours would also hold for an empty string; this shows the primary was
    // really written in.
    EXPECT_NE(recoloured.find(colour::Hex(scheme.primary)), std::string::npos) << look.asset;
  }
  EXPECT_EQ(LookOf(NullStatusIllustration::logs).color, &ColorScheme::primaryContainer);
  EXPECT_EQ(LookOf(NullStatusIllustration::wifi).shape, MaterialShape::clamShell);
}

}  // namespace
}  // namespace zelk::app::widgets
