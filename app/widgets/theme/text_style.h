// Text styles: the Material 3 type scale and the variants the UI derives from it.
#pragma once

#include <optional>
#include <string>

#include "app/widgets/colour/colour.h"

namespace zelk::app::widgets {

using colour::Color;

// Each variant hands back a changed copy and leaves its source as it was, so calls can be chained.
// TextTheme fills the fields by position, so a field moved or inserted before letterSpacing would
// shift its values.
struct TextStyle {
  std::optional<std::string> family;  // none: the UI's font
  double size = 14;                   // logical pixels
  int weight = 400;
  double lineHeight = 20;  // logical pixels
  double letterSpacing = 0;
  std::optional<Color> color;  // none: the surrounding colour
  bool operator==(const TextStyle&) const = default;
  auto operator<=>(const TextStyle& other) const {
    return std::tie(family, size, weight, lineHeight, letterSpacing) <=>
           std::tie(other.family, other.size, other.weight, other.lineHeight, other.letterSpacing);
  }

  TextStyle toSoftBold() const {
    return with([](TextStyle& s) { s.weight = 500; });
  }
  TextStyle toBold() const {
    return with([](TextStyle& s) { s.weight = 700; });
  }
  TextStyle toJetBrainsMono() const {
    return with([](TextStyle& s) { s.family = "JetBrainsMono"; });
  }
  // Give the colour first: on a style without one this changes nothing, and a later withColor
  // replaces the whole colour, alpha included.
  TextStyle toLight() const { return withColorAlpha(0.80); }
  TextStyle toLighter() const { return withColorAlpha(0.60); }
  // Changes the size alone and sets no lower bound: titleLarge.adjustSize(-4) has size 18 but
  // keeps its line height of 28.
  TextStyle adjustSize(int delta) const {
    return with([delta](TextStyle& s) { s.size += delta; });
  }
  TextStyle withColor(Color c) const {
    return with([c](TextStyle& s) { s.color = c; });
  }

 private:
  template <class F>
  TextStyle with(F change) const {
    TextStyle s = *this;
    change(s);
    return s;
  }
  TextStyle withColorAlpha(double alpha) const {
    return with([alpha](TextStyle& s) {
      // A style that takes the surrounding colour has none of its own to fade, so it goes on
      // inheriting.
      if (s.color) s.color = s.color->withAlpha(alpha);
    });
  }
};

// The theme's text styles (Material 3 type scale).
struct TextTheme {
  // Filled by position: no family, size 22, weight 400, line height 28, letter spacing 0. The
  // colour is left out and so stays none.
  TextStyle titleLarge{std::nullopt, 22, 400, 28, 0};
  TextStyle titleMedium{std::nullopt, 16, 500, 24, 0.15};
  TextStyle titleSmall{std::nullopt, 14, 500, 20, 0.1};
  TextStyle bodyLarge{std::nullopt, 16, 400, 24, 0.5};
  TextStyle bodyMedium{std::nullopt, 14, 400, 20, 0.25};
  TextStyle bodySmall{std::nullopt, 12, 400, 16, 0.4};
  TextStyle labelLarge{std::nullopt, 14, 500, 20, 0.1};
  TextStyle labelMedium{std::nullopt, 12, 500, 16, 0.5};
  TextStyle labelSmall{std::nullopt, 11, 500, 16, 0.5};
  bool operator==(const TextTheme&) const = default;
};

}  // namespace zelk::app::widgets
