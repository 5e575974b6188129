/*
 * Converts a scheme of packed Argb values into the widget kit's scheme, one role at a time through
 * a single conversion helper, and derives the dark flag from the brightness. It keeps no state, so
 * a changed source scheme has to be converted again.
 */
#include "app/widgets/schemes/kit_scheme.h"

namespace zelk::app::widgets {

colour::ColorScheme KitScheme(const app::ColorScheme& s) {
  auto c = [](Argb argb) { return colour::Color::FromArgb(argb); };
  // The roles are copied by name, with no loop over them: one added to the kit's scheme keeps its
  // default here until it gets its own assignment.
  colour::ColorScheme out;
  out.dark = s.brightness == Brightness::dark;
  out.primary = c(s.primary), out.onPrimary = c(s.onPrimary), out.primaryContainer = c(s.primaryContainer);
  out.onPrimaryContainer = c(s.onPrimaryContainer);
  out.secondary = c(s.secondary), out.onSecondary = c(s.onSecondary), out.secondaryContainer = c(s.secondaryContainer);
  out.onSecondaryContainer = c(s.onSecondaryContainer);
  out.tertiary = c(s.tertiary), out.onTertiary = c(s.onTertiary), out.tertiaryContainer = c(s.tertiaryContainer);
  out.onTertiaryContainer = c(s.onTertiaryContainer);
  out.error = c(s.error), out.onError = c(s.onError), out.errorContainer = c(s.errorContainer),
  out.onErrorContainer = c(s.onErrorContainer);
  out.surface = c(s.surface), out.onSurface = c(s.onSurface), out.surfaceVariant = c(s.surfaceVariant);
  out.onSurfaceVariant = c(s.onSurfaceVariant);
  out.outline = c(s.outline), out.outlineVariant = c(s.outlineVariant);
  // The two schemes name this role differently: onInverseSurface on the source side is
  // inverseOnSurface in the kit.
  out.inverseSurface = c(s.inverseSurface), out.inverseOnSurface = c(s.onInverseSurface),
  out.inversePrimary = c(s.inversePrimary);
  out.surfaceDim = c(s.surfaceDim), out.surfaceBright = c(s.surfaceBright);
  out.surfaceContainerLowest = c(s.surfaceContainerLowest), out.surfaceContainerLow = c(s.surfaceContainerLow);
  out.surfaceContainer = c(s.surfaceContainer), out.surfaceContainerHigh = c(s.surfaceContainerHigh);
  out.surfaceContainerHighest = c(s.surfaceContainerHighest);
  out.surfaceTint = c(s.surfaceTint), out.shadow = c(s.shadow), out.scrim = c(s.scrim);
  return out;
}

}  // namespace zelk::app::widgets
