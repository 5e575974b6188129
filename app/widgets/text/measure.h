// Text metrics: a text laid out off screen (Pango, in the UI's font and text scale) gives its
// size, whether it needs more lines than allowed at a width, and the line heights of five
// styles. Every answer is cached; a cache that reaches 512 entries is emptied as a whole.
// One `Measure` at a time, made by the theme root on each of its changes and published by the
// global state; its caches go with it.
#pragma once

#include <pango/pango.h>

#include <map>
#include <optional>
#include <string>

#include "app/widgets/theme/input_border.h"
#include "app/widgets/theme/text_style.h"

namespace zelk::app::widgets {

struct Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

// What is measured of a text: its string, style, most lines and direction.
struct MeasuredText {
  std::string text;
  std::optional<TextStyle> style;
  std::optional<int> maxLines;
  std::optional<TextDirection> direction;
  auto operator<=>(const MeasuredText&) const = default;
};

class Measure {
 public:
  static constexpr size_t kCacheLimit = 512;

  // The context gives the font map, the font and the language; the theme its text styles.
  static Measure of(PangoContext* context, double textScaleFactor, TextTheme theme = {});
  ~Measure();
  Measure(Measure&&) noexcept;
  Measure& operator=(Measure&&) = delete;
  Measure(const Measure&) = delete;

  Size computeTextSize(const MeasuredText& text);
  bool computeTextIsOverflow(const MeasuredText& text, double maxWidth);

  double bodyMediumHeight() { return Named("bodyMediumHeight", theme_.bodyMedium); }
  double bodySmallHeight() { return Named("bodySmallHeight", theme_.bodySmall); }
  double labelSmallHeight() { return Named("labelSmallHeight", theme_.labelSmall); }
  double titleSmallHeight() { return Named("titleSmallHeight", theme_.titleSmall); }
  double titleMediumHeight() { return Named("titleMediumHeight", theme_.titleMedium); }

  double textScaleFactor() const { return scale_; }
  // How many layouts were made so far (each cache miss makes one).
  size_t layoutCount() const { return layouts_; }
  size_t sizeCacheSize() const { return sizes_.size(); }
  size_t overflowCacheSize() const { return overflows_.size(); }

 private:
  Measure(PangoContext* context, double scale, TextTheme theme);
  PangoLayout* Layout(const MeasuredText& text, std::optional<double> maxWidth);
  double Named(const char* name, const TextStyle& style);

  PangoContext* context_;
  double scale_;
  TextTheme theme_;
  std::map<std::string, double> named_;
  std::map<MeasuredText, Size> sizes_;
  std::map<std::pair<MeasuredText, double>, bool> overflows_;
  size_t layouts_ = 0;
};

// The Pango description of a style at a text scale.
PangoFontDescription* FontOf(const TextStyle& style, double scale);

}  // namespace zelk::app::widgets
