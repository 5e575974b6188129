/*
 * Runs CardLookOf over a table of states and compares background, foreground, icon and border with
 * the scheme roles expected for each. One loop does the checking, so a new state needs only
 * another row.
 */
#include "app/widgets/card/card_style.h"

#include <gtest/gtest.h>

namespace zelk::app::widgets {
namespace {

TEST(CardLook, ColoursAndBordersByState) {
  // The expected colours come from this same scheme, so the test pins which role and opacity is
  // picked, not the colour values the seed produces.
  const ColorScheme s = ColorScheme::FromSeed(0xFF6750A4, colour::SchemeVariant::tonalSpot, false);
  using T = CommonCardType;
  // The inner braces fill CardState in member order: type, selected, error, active. {T::plain,
  // true, false, true} is thus a selected, active card without error.
  struct Case {
    CardState state;
    Color background, foreground, icon;
    std::optional<Color> border;
  } cases[] = {
      {{T::filled, false, false, false}, s.surfaceContainerHigh, s.onSurfaceVariant, s.primary, std::nullopt},
      {{T::filled, true, false, true},
       s.secondaryContainer.opacity80(),
       s.onSecondaryContainer,
       s.primary,
       std::nullopt},
      {{T::filled, true, true, false}, s.secondaryContainer.opacity80(), s.error, s.error, s.error},
      {{T::plain, false, false, false},
       s.surfaceContainerLow,
       s.onSurfaceVariant,
       s.primary,
       s.surfaceContainerHighest},
      {{T::plain, false, false, true}, s.surfaceContainerLow, s.onSurfaceVariant, s.primary, s.primary.opacity60()},
      {{T::plain, true, false, false}, s.secondaryContainer, s.onSecondaryContainer, s.primary, s.primary},
      {{T::plain, true, false, true}, s.secondaryContainer, s.onSecondaryContainer, s.primary, s.primary.opacity80()},
      {{T::plain, false, true, false}, s.surfaceContainerLow, s.error, s.error, s.error.opacity30()},
      {{T::plain, false, true, true}, s.surfaceContainerLow, s.error, s.error, s.error.opacity38()},
      {{T::plain, true, true, false}, s.secondaryContainer, s.error, s.error, s.error.opacity60()},
      {{T::plain, true, true, true}, s.secondaryContainer, s.error, s.error, s.error.opacity80()},
  };
  int i = 0;
  for (const auto& c : cases) {
    CardLook l = CardLookOf(s, c.state);
    EXPECT_EQ(l.background, c.background) << i;
    EXPECT_EQ(l.foreground, c.foreground) << i;
    EXPECT_EQ(l.icon, c.icon) << i;
    // Stops the test on a mismatch, so l.border is dereferenced below only when it holds a value.
    ASSERT_EQ(l.border.has_value(), c.border.has_value()) << i;
    if (c.border) {
      EXPECT_EQ(l.border->color, *c.border) << i;
      EXPECT_EQ(l.border->width, 1) << i;
    }
    ++i;
  }
}

}  // namespace
}  // namespace zelk::app::widgets
