// A text whose emoji are drawn in the colour-emoji font "Twemoji" and the rest in its style.
#pragma once

#include <gtkmm/label.h>

#include <optional>
#include <string>
#include <vector>

#include "app/widgets/theme/text_style.h"

namespace zelk::app::widgets {

struct TextSpan {
  std::string text;
  TextStyle style;
  bool operator==(const TextSpan&) const = default;
};

// The spans of a text: the runs between emoji in `style`, each emoji (a single one or a
// sequence: modifiers, variation selectors, joiners, flags, keycaps) in `style` with the
// family "Twemoji". No span is empty.
std::vector<TextSpan> EmojiSpans(const std::string& text, const TextStyle& style);

// Pango markup of spans at a text scale.
std::string SpanMarkup(const std::vector<TextSpan>& spans, double scale);

class EmojiText : public Gtk::Label {
 public:
  // maxLines none: unlimited; ellipsize false: clipped.
  EmojiText(const std::string& text, const TextStyle& style, double textScale = 1.0,
            std::optional<int> maxLines = std::nullopt, bool ellipsize = false);
};

}  // namespace zelk::app::widgets
