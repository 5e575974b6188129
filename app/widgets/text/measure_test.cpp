/*
 * Checks the text metrics against real Pango layouts, and the splitting of a text into emoji
 * spans. The metric tests read the layout counter and the cache sizes to tell a stored answer from
 * a fresh one. Measured sizes are compared only with zero or with each other, since exact values
 * depend on the fonts installed.
 */
#include "app/widgets/text/measure.h"

#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include "app/widgets/text/emoji_text.h"

namespace zelk::app::widgets {
namespace {

Measure MakeMeasure(double scale = 1.0) {
  PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
  Measure m = Measure::of(context, scale);
  // The Measure holds its own reference to the context, so the one from creation can go.
  g_object_unref(context);
  return m;
}

TEST(Measure, SameTextAndStyleIsLaidOutOnceAndOtherKeysAgain) {
  Measure m = MakeMeasure();
  MeasuredText hello{"Hello world", TextTheme{}.bodyMedium, std::nullopt, std::nullopt};
  Size first = m.computeTextSize(hello);
  EXPECT_GT(first.width, 0);
  EXPECT_GT(first.height, 0);
  EXPECT_EQ(m.computeTextSize(hello), first);
  EXPECT_EQ(m.layoutCount(), 1u);
  MeasuredText twoLines = hello;
  // The line limit does not change the measured size but belongs to the key, so this counts as a
  // new text and is laid out again.
  twoLines.maxLines = 2;
  m.computeTextSize(twoLines);
  MeasuredText rtl = hello;
  rtl.direction = TextDirection::rtl;
  m.computeTextSize(rtl);
  EXPECT_EQ(m.layoutCount(), 3u);
  EXPECT_EQ(m.sizeCacheSize(), 3u);
}

TEST(Measure, AFullSizeCacheIsEmptiedAndTheOverflowCacheKept) {
  Measure m = MakeMeasure();
  m.computeTextIsOverflow({"a long text that wraps", std::nullopt, 1, std::nullopt}, 40);
  // Fills the size cache exactly to its limit, which does not empty it yet; the next new text
  // does, and is then the only entry.
  for (int i = 0; i < 512; ++i) m.computeTextSize({"t" + std::to_string(i), std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(m.sizeCacheSize(), 512u);
  m.computeTextSize({"the 513th", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(m.sizeCacheSize(), 1u);
  EXPECT_EQ(m.overflowCacheSize(), 1u);
}

TEST(Measure, OverflowNeedsAMaximumLineCount) {
  Measure m = MakeMeasure();
  const std::string text = "A sentence that cannot fit into a narrow column of text";
  struct Case {
    std::optional<int> maxLines;
    double width;
    bool overflow;
  } cases[] = {
      {std::nullopt, 20, false}, {std::nullopt, 2000, false}, {1, 60, true}, {1, 2000, false}, {20, 60, false}};
  for (const auto& c : cases)
    EXPECT_EQ(m.computeTextIsOverflow({text, std::nullopt, c.maxLines, std::nullopt}, c.width), c.overflow)
        << c.maxLines.value_or(-1) << " at " << c.width;
}

TEST(Measure, NamedHeightsAreMeasuredOncePerMeasureAndFollowTheScale) {
  Measure m = MakeMeasure();
  double h = m.bodyMediumHeight();
  EXPECT_GT(h, 0);
  // The count is taken after the first read, so an unchanged count shows that the second read made
  // no layout.
  size_t layouts = m.layoutCount();
  EXPECT_EQ(m.bodyMediumHeight(), h);
  EXPECT_EQ(m.layoutCount(), layouts);
  EXPECT_GT(m.titleMediumHeight(), m.labelSmallHeight());
  Measure rebuilt = MakeMeasure(2.0);  // a new theme: measured again, at the new scale
  // Line heights need not double exactly with the scale, so the bound is 1.5 and not 2.
  EXPECT_GT(rebuilt.bodyMediumHeight(), h * 1.5);
  EXPECT_EQ(rebuilt.layoutCount(), 1u);
}

TEST(EmojiSpans, EmojiRunsInTheEmojiFontAndNoEmptySpans) {
  TextStyle style;
  auto family = [](const TextSpan& s) { return s.style.family.value_or(""); };
  EXPECT_TRUE(EmojiSpans("", style).empty());
  auto plain = EmojiSpans("no emoji here", style);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].style, style);
  // A flag, a family joined by ZWJ with a skin tone, and a keycap.
  auto mixed = EmojiSpans("\U0001F1E8\U0001F1F3 Hi \U0001F468\U0001F3FD\u200D\U0001F469 1\uFE0F\u20E3", style);
  // The space between the family and the keycap is a span of its own, which makes five.
  ASSERT_EQ(mixed.size(), 5u);
  EXPECT_EQ(mixed[0].text, "\U0001F1E8\U0001F1F3");
  EXPECT_EQ(family(mixed[0]), "Twemoji");
  EXPECT_EQ(mixed[1].text, " Hi ");
  EXPECT_EQ(family(mixed[1]), "");
  EXPECT_EQ(mixed[2].text, "\U0001F468\U0001F3FD\u200D\U0001F469");
  EXPECT_EQ(mixed[3].text, " ");
  EXPECT_EQ(mixed[4].text, "1\uFE0F\u20E3");
  // Digits and the number sign can begin a keycap, but without the combining mark they stay plain
  // text in one span.
  auto digits = EmojiSpans("2024 #1", style);
  EXPECT_EQ(digits.size(), 1u);
}

}  // namespace
}  // namespace zelk::app::widgets
