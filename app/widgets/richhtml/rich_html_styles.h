// The fixed style sheet of rich HTML content, built from the theme: per element name or class
// selector ("p", ".info-box") the properties it sets; the rest are the view's defaults. The
// view turns it into style rules for the widgets of each block.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "app/widgets/colour/scheme.h"
#include "app/widgets/theme/text_style.h"

namespace zelk::app::widgets {

struct RichEdges {
  double top = 0, right = 0, bottom = 0, left = 0;
  bool operator==(const RichEdges&) const = default;
};

struct RichBorder {
  Color color;
  double width = 0;
  bool operator==(const RichBorder&) const = default;
};

struct RichStyle {
  std::optional<RichEdges> margin, padding;
  std::optional<double> fontSize, lineHeight;
  std::optional<int> fontWeight;
  bool italic = false;
  std::optional<Color> color, background;
  std::optional<RichBorder> borderTop, borderLeft, borderAll;
  std::optional<bool> underline;  // false: no decoration
  bool center = false, block = false, widthAuto = false;
  bool operator==(const RichStyle&) const = default;
};

std::map<std::string, RichStyle> buildRichHtmlStyles(const colour::ColorScheme& scheme, const TextTheme& text);
// Style rules for the view's widgets: an element's under ".zk-rich .rh-<name>", a class's
// under ".zk-rich .rh-c-<name>".
std::string richHtmlCss(const std::map<std::string, RichStyle>& styles);

}  // namespace zelk::app::widgets
