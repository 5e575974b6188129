// How a notice of each level looks: its card colours, its icon and the icon's colour, as style
// classes of the notice style sheet, and the sizes every card shares.
#pragma once

#include <gtk/gtk.h>

#include "app/enum/enum.h"

namespace zelk::app::notices {

struct LevelStyle {
  const char* cardClass;
  const char* iconName;  // none for info
  const char* iconClass;
};

LevelStyle StyleOf(MessageLevel level);

constexpr int kCardMaxWidth = 500;
constexpr int kCardMinHeight = 54;
constexpr int kIconSize = 20;
constexpr int kTextLines = 3;

// Installs the notice style sheet on the widget's display, once per display.
void EnsureNoticeStyle(GtkWidget* widget);

}  // namespace zelk::app::notices
