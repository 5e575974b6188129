// The one style sheet of the UI: the stock widgets (buttons, entries, switches, check and radio
// buttons, labels) drawn in the roles of the colour scheme and the text theme. The theme root
// installs it for the display whenever the theme changes.
#pragma once

#include <string>

#include "app/widgets/theme/common_theme.h"

namespace zelk::app::widgets {

std::string StyleSheet(const ColorScheme& scheme, const TextTheme& text);
// Replaces the previous sheet of the default display.
void InstallStyleSheet(const ColorScheme& scheme, const TextTheme& text);

}  // namespace zelk::app::widgets
