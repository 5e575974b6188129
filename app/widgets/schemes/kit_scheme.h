// A colour scheme the store generated, in the widget kit's form: every role, and dark when the
// scheme is. The window's theme and the theme page's previews read schemes this way.
#pragma once

#include "app/providers/color_scheme.h"
#include "app/widgets/colour/scheme.h"

namespace zelk::app::widgets {

colour::ColorScheme KitScheme(const app::ColorScheme& scheme);

}  // namespace zelk::app::widgets
