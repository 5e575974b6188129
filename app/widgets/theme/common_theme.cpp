/*
 * Derives container colours from the scheme on first read and keeps them by name.
 */
#include "app/widgets/theme/common_theme.h"

namespace zelk::app::widgets {

// The name is the whole key, so each name must stand for one formula; `compute` runs only when it
// is absent.
template <class F>
Color CommonTheme::Cached(const std::string& name, F compute) {
  auto it = colours_.find(name);
  if (it == colours_.end()) it = colours_.emplace(name, compute()).first;
  return it->second;
}

Color CommonTheme::darken2SecondaryContainer() {
  return Cached("darken2SecondaryContainer",
                [&] { return colour::BlendDarken(scheme_.secondaryContainer, scheme_.dark, 0.2); });
}

Color CommonTheme::darken3PrimaryContainer() {
  return Cached("darken3PrimaryContainer",
                [&] { return colour::BlendDarken(scheme_.primaryContainer, scheme_.dark, 0.3); });
}

}  // namespace zelk::app::widgets
